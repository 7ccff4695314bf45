/*
 * Turns the text of the users file into a checked, sorted list of accounts and back into canonical
 * text. Reading goes from the JSON document to each record and then to a check across all names;
 * the first error rejects the whole file, so callers do not get a partial list. Writing sorts
 * again by itself and leaves out fields that do not apply. The file access is left to the helpers
 * for kept and replaced files.
 */
#include "accounts/users_file.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "accounts/base32.h"
#include "accounts/kept_file.h"
#include "accounts/password.h"
#include "accounts/totp.h"
#include "base/ascii.h"
#include "base/quote.h"
#include "json/read.h"
#include "json/texts.h"
#include "json/write.h"

namespace quaylock::accounts {
namespace {

constexpr size_t kMaxNameLength = 64;

// Spelled out as ASCII ranges, so the locale has no say and every byte of a non-ASCII character is
// refused.
bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '@' || c == '-';
}

// Serves comparison only; accounts keep the case they were written in.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// One account's record; `label` names it in messages.
Result<Account> parseAccount(const boost::json::value& value, const std::string& label) {
  const auto failure = [&label](std::string_view field, const std::string& reason) {
    return fail("account " + label + ": " + std::string(field) + ": " + reason);
  };
  // A null entry in the list is an error here, unlike a null document or a null list, which mean
  // no accounts.
  if (!value.is_object()) {
    return fail("account " + label + ": " +
                json::unmarshalValueError(value, json::type::kAccountObject));
  }
  Account account;
  std::string role;
  json::ObjectReader r(value.get_object());
  r.readString("name", &account.name);
  r.readString("password", &account.password);
  r.readString("role", &role);
  r.readStringArray("proxies", &account.proxies);
  r.readString("totp", &account.totp);
  // One check covers all the reads above; it has to come before the fields are judged, or a value
  // of the wrong type could be reported as missing.
  if (Status read = r.status(); !read) {
    return fail("account " + label + ": " + read.error().message);
  }
  if (Status name = validateName(account.name); !name) return failure("name", name.error().message);
  if (account.password.empty()) return failure("password", "missing");
  // Catches a plain password typed into the file by hand, and the message names the command that
  // sets a proper hash.
  if (!isArgon2idHash(account.password)) {
    return failure("password",
                   "not an Argon2id hash ($argon2id$...); set one with quaylock user passwd");
  }
  // Compared exactly, so "Admin" falls through to the last branch and is refused.
  if (role == "admin") {
    account.role = Role::kAdmin;
    if (!account.proxies.empty()) return failure("proxies", "an admin account takes none");
  } else if (role == "owner") {
    account.role = Role::kOwner;
    if (account.proxies.empty()) return failure("proxies", "an owner account needs at least one");
    // Sorting puts repeats side by side, so one look back is enough: web, ssh, web becomes ssh,
    // web, web and fails at the third. An empty name sorts first and is caught at once.
    std::sort(account.proxies.begin(), account.proxies.end());
    for (size_t i = 0; i < account.proxies.size(); ++i) {
      if (account.proxies[i].empty()) return failure("proxies", "an empty proxy name");
      if (i > 0 && account.proxies[i] == account.proxies[i - 1]) {
        return failure("proxies", quote(account.proxies[i]) + " is listed twice");
      }
    }
  } else if (role.empty()) {
    return failure("role", "missing (admin or owner)");
  } else {
    return failure("role", quote(role) + " is neither admin nor owner");
  }
  // An empty secret means TOTP is off, so only a given one is decoded, and its length is judged in
  // decoded bytes rather than in base32 characters.
  if (!account.totp.empty()) {
    std::optional<std::vector<uint8_t>> secret = base32Decode(account.totp);
    if (!secret) return failure("totp", "not a base32 secret (A-Z and 2-7, no padding)");
    if (secret->size() < kTotpMinSecretBytes) {
      return failure("totp", "shorter than " + std::to_string(kTotpMinSecretBytes * 8) + " bits");
    }
  }
  return account;
}

}  // namespace

Status validateName(std::string_view name) {
  // Needs its own test, as all_of is true for an empty name.
  if (name.empty()) return fail("missing");
  if (name.size() > kMaxNameLength || !std::all_of(name.begin(), name.end(), nameChar)) {
    return fail(quote(name) + " is not 1 to " + std::to_string(kMaxNameLength) +
                " characters of A-Z a-z 0-9 . _ @ -");
  }
  return {};
}

Result<AccountList> parseUsersFile(std::string_view text) {
  Result<boost::json::value> doc = json::parseFirst(text);
  if (!doc) return std::unexpected(doc.error());
  AccountList accounts;
  // An empty list, not an error; the same holds below when "accounts" is absent or null.
  if (doc->is_null()) return accounts;
  if (!doc->is_object()) return fail(json::unmarshalValueError(*doc, json::type::kUsersFile));
  const json::ObjectReader top(doc->get_object());
  const boost::json::value* list = top.find("accounts");
  if (list == nullptr || list->is_null()) return accounts;
  if (!list->is_array()) {
    return fail(std::string(json::kCannotUnmarshal) + std::string(json::kindName(*list)) +
                std::string(json::kIntoField) + "accounts" + std::string(json::kOfType) +
                std::string(json::type::kListOfAccounts));
  }
  size_t position = 0;
  for (const boost::json::value& item : list->get_array()) {
    // Counted before use, so the first entry is #1.
    ++position;
    // Named by its name where it has a usable one, else by its place.
    std::string label(1, '#');
    label += std::to_string(position);
    if (item.is_object()) {
      // Only a valid name becomes the label. A second entry with a bad or missing name is reported
      // as account #2, and one named bob as account "bob".
      if (const boost::json::value* name = json::ObjectReader(item.get_object()).find("name");
          name != nullptr && name->is_string() && validateName(name->get_string())) {
        label = quote(std::string_view(name->get_string()));
      }
    }
    Result<Account> account = parseAccount(item, label);
    if (!account) return std::unexpected(account.error());
    accounts.push_back(std::move(*account));
  }
  std::sort(accounts.begin(), accounts.end(),
            [](const Account& a, const Account& b) { return a.name < b.name; });
  // Names that differ only in case would read as one person in the audit
  // trail: refused like a repeat.
  std::vector<std::pair<std::string, const Account*>> folded;
  // Holds pointers into accounts, which must not grow or be reordered while folded is in use.
  for (const Account& a : accounts) folded.emplace_back(lowered(a.name), &a);
  // Equal lowered names end up adjacent, ordered by address and so by the sort above. "Bob" and
  // "bob" both fold to bob, and the error names "bob" and adds (as "Bob").
  std::sort(folded.begin(), folded.end());
  for (size_t i = 1; i < folded.size(); ++i) {
    if (folded[i].first == folded[i - 1].first) {
      return fail("account " + quote(folded[i].second->name) + ": name: given twice" +
                  (folded[i].second->name == folded[i - 1].second->name
                       ? std::string()
                       : " (as " + quote(folded[i - 1].second->name) + ")"));
    }
  }
  return accounts;
}

std::string encodeUsersFile(const AccountList& accounts) {
  // Sorts pointers, which leaves the caller's list untouched and copies no accounts; runUser
  // relies on the sorting after it appends one.
  std::vector<const Account*> sorted;
  for (const Account& a : accounts) sorted.push_back(&a);
  std::sort(sorted.begin(), sorted.end(),
            [](const Account* a, const Account* b) { return a->name < b->name; });
  json::Writer w(json::Writer::Style::kIndented);
  w.beginObject().key("accounts").beginArray();
  for (const Account* a : sorted) {
    w.beginObject();
    w.key("name").string(a->name);
    w.key("password").string(a->password);
    w.key("role").string(roleName(a->role));
    // Left out for an admin, since parseAccount refuses an admin with proxies.
    if (a->role == Role::kOwner) {
      std::vector<std::string> proxies = a->proxies;
      std::sort(proxies.begin(), proxies.end());
      w.key("proxies").beginArray();
      for (const std::string& p : proxies) w.string(p);
      w.endArray();
    }
    // An absent key reads back as an empty secret, which is off.
    if (!a->totp.empty()) w.key("totp").string(a->totp);
    w.endObject();
  }
  w.endArray().endObject();
  std::string text = w.take();
  text += '\n';
  return text;
}

Result<UsersRead> readUsersFile(const std::string& path) {
  return readParsedFile(path, &UsersRead::accounts, parseUsersFile);
}

Result<FileId> writeUsersFile(const std::string& path, const AccountList& accounts) {
  // The text holds password hashes and TOTP secrets, hence the owner-only flag.
  return replaceFile(path, encodeUsersFile(accounts), /*owner_only=*/true);
}

// Gives the exact words that parseAccount accepts, so the two must change together.
std::string_view roleName(Role role) { return role == Role::kOwner ? "owner" : "admin"; }

}  // namespace quaylock::accounts
