// The console and sign-in pages as the handlers serve them.
#ifndef QUAYLOCK_ADMIN_PAGES_H_
#define QUAYLOCK_ADMIN_PAGES_H_

#include "http/response.h"

namespace quaylock::admin {

// 200 with the sign-in page.
void writeLoginPage(http::Response& response);
// 200 with the console page.
void writeConsolePage(http::Response& response);

}  // namespace quaylock::admin

#endif  // QUAYLOCK_ADMIN_PAGES_H_
