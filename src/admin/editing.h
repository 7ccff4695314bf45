// Creating and removing rules, adding and removing single entries, and
// replacing a rule's token. None of these looks at the method.
//
// Each change is one store update, in force once it is written: a failed
// write is answered with its error and changes nothing. Geolocation lookups
// (country checks, labels of new entries) happen before the update, never
// inside it. A token session's hold on its rule is tested again on the
// draft an address change works on, since the token may have gone after
// the gate looked.
#ifndef QUAYLOCK_ADMIN_EDITING_H_
#define QUAYLOCK_ADMIN_EDITING_H_

#include <boost/asio/awaitable.hpp>
#include <string>

#include "admin/console.h"
#include "admin/sessions.h"
#include "http/request.h"
#include "http/response.h"
#include "store/add_entry.h"

namespace quaylock::admin {

// The terms of an add by `caller` in the console: any network for an
// administrator; for a token session or an owner, the token holders' bound
// and mark. A lifetime or expiry is the caller's to add.
store::EntryTerms consoleEntryTerms(const SessionInfo& caller);

// The console's add of one entry (`ip` trimmed) to the rule `name`, which
// the caller may manage: the checks and the write of store::addEntry. Sets
// *unbound when the caller's token no longer holds the rule. Records
// nothing: the caller's route writes its own audit line.
boost::asio::awaitable<store::EntryAdd> addConsoleEntry(
    Console& console, const http::Request& request, const SessionInfo& caller,
    const std::string& name, const std::string& ip, store::EntryTerms terms, bool* unbound);

boost::asio::awaitable<void> handleAPIRuleAdd(Console& console, const http::Request& request,
                                              http::Response& response, const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIIPAdd(Console& console, const http::Request& request,
                                            http::Response& response, const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIIPRemove(Console& console, const http::Request& request,
                                               http::Response& response, const SessionInfo& caller);
boost::asio::awaitable<void> handleAPIRuleRemove(Console& console, const http::Request& request,
                                                 http::Response& response,
                                                 const SessionInfo& caller);
boost::asio::awaitable<void> handleAPITokenRotate(Console& console, const http::Request& request,
                                                  http::Response& response,
                                                  const SessionInfo& caller);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_EDITING_H_
