// How the log shows what the audit trail records: one line of text per
// change, texts quoted so that no value can forge a line of its own.
#ifndef QUAYLOCK_AUDIT_RENDER_H_
#define QUAYLOCK_AUDIT_RENDER_H_

#include <string>
#include <string_view>

#include "audit/line.h"

namespace quaylock::audit {

// The log line of a change: its action, who made it from where, the proxy
// and the values changed, texts quoted. Long lists are shortened.
std::string changeLogText(const AuditEntry& entry);

// The actor as a log line shows it: the proxy part quoted.
std::string actorForLog(std::string_view actor);

}  // namespace quaylock::audit

#endif  // QUAYLOCK_AUDIT_RENDER_H_
