/*
 * Takes one key command from its arguments to an exit status. runKeyCommand parses first, refuses
 * etcd setups next, and only then lets runKey touch the keys file. runKey reads the whole list,
 * then either formats it or changes it in memory and writes it all back. Its outcome carries both
 * the status and the text, so printing happens in a single place.
 */
#include "accounts/key_command.h"

#include <algorithm>
#include <cstdio>

#include "accounts/api_keys.h"
#include "accounts/command_options.h"
#include "base/quote.h"

namespace quaylock::accounts {
namespace {

// An owner's proxies follow the role after a colon, joined by commas, as in the --role syntax.
std::string roleText(const ApiKey& key) {
  std::string out(roleName(key.role));
  if (key.role == Role::kOwner) {
    out += ':';
    for (size_t i = 0; i < key.proxies.size(); ++i) out += (i ? "," : "") + key.proxies[i];
  }
  return out;
}

std::string listText(const KeyList& keys) {
  // Starts at 4, the length of the headings NAME and ROLE, so that the widths never fall below
  // them and the unsigned padding counts in row cannot wrap.
  size_t name_width = 4, role_width = 4;
  for (const ApiKey& k : keys) {
    name_width = std::max(name_width, k.name.size());
    role_width = std::max(role_width, roleText(k).size());
  }
  const auto row = [&](std::string_view name, std::string_view role, std::string_view access,
                       std::string_view last) {
    std::string line(name);
    line.append(name_width + 2 - name.size(), ' ');
    line += role;
    line.append(role_width + 2 - role.size(), ' ');
    line += access;
    // The widest text here is the heading ACCESS with 6 characters, so 7 leaves at least one
    // space.
    line.append(7 - access.size(), ' ');
    line += last;
    line += '\n';
    return line;
  };
  std::string out = row("NAME", "ROLE", "ACCESS", "LAST USE");
  for (const ApiKey& k : keys) {
    out += row(k.name, roleText(k), k.read_only ? "read" : "write",
               k.last_used.isZero() ? "never" : formatRFC3339Seconds(k.last_used));
  }
  return out;
}

}  // namespace

Result<KeyCommand> parseKeyCommand(const std::vector<std::string>& args,
                                   const std::string& keys_file) {
  Result<CommandOptions> options = parseCommandOptions(args, "--read-only", false);
  if (!options) return std::unexpected(options.error());
  KeyCommand command;
  command.file = std::move(options->file);
  command.read_only = options->flag;
  const std::optional<std::string>& role = options->role;
  const std::vector<std::string>& positional = options->words;
  if (positional.empty()) return fail("key: add, list or revoke");
  const std::string& verb = positional[0];
  // How many names the verb takes: add and revoke need two words in all, list just one.
  const size_t names = verb == "list" ? 0 : 1;
  if (verb == "add") {
    command.action = KeyAction::kAdd;
  } else if (verb == "revoke") {
    command.action = KeyAction::kRevoke;
  } else if (verb == "list") {
    command.action = KeyAction::kList;
  } else {
    return fail("key: unknown command " + quote(verb) + " (add, list or revoke)");
  }
  if (positional.size() != names + 1) {
    return fail("key " + verb + (names ? ": give one NAME" : ": takes no NAME"));
  }
  if (names) {
    command.name = positional[1];
    if (Status valid = validateName(command.name); !valid) {
      return fail("NAME: " + valid.error().message);
    }
  }
  // Refused rather than ignored: revoke with --read-only could otherwise look as if it had
  // narrowed the key.
  if ((role || command.read_only) && command.action != KeyAction::kAdd) {
    return fail("--role and --read-only go with add only");
  }
  if (role) {
    if (Status s = parseRoleSpec(*role, &command.role, &command.proxies); !s) {
      return fail("--role " + s.error().message);
    }
  }
  if (command.file.empty()) command.file = keys_file;
  return command;
}

KeyOutcome runKey(const KeyCommand& command, Time now) {
  Result<KeysRead> read = readKeysFile(command.file);
  if (!read) return {1, read.error().message + "\n"};
  KeyList keys = std::move(read->keys);
  if (command.action == KeyAction::kList) return {0, listText(keys)};
  if (command.action == KeyAction::kRevoke) {
    // When no key has that name, the file is left unwritten.
    if (std::erase_if(keys, [&](const ApiKey& k) { return k.name == command.name; }) == 0) {
      return {2, "no API key " + command.name + "\n"};
    }
    if (Result<FileId> written = writeKeysFile(command.file, keys); !written) {
      return {1, written.error().message + "\n"};
    }
    return {0, "revoked API key " + command.name + "\n"};
  }
  // Names must stay unique, since revoke erases by name.
  if (findKey(keys, command.name) != nullptr) {
    return {2, "API key " + command.name + " exists; revoke it first\n"};
  }
  std::optional<std::string> secret = newKeySecret();
  if (!secret) return {1, "no random source for a key\n"};
  // Whole seconds, as the timestamps in the file have no fraction.
  now.nanos = 0;
  ApiKey key{.name = command.name,
             .sha256 = keyHash(*secret),
             .role = command.role,
             .proxies = command.proxies,
             .read_only = command.read_only,
             .created = now};
  keys.push_back(key);
  // The write comes before the secret is told: if it fails, the secret is dropped and the user
  // gets just the error, not a key that was never stored.
  if (Result<FileId> written = writeKeysFile(command.file, keys); !written) {
    return {1, written.error().message + "\n"};
  }
  // The secret is shown here once; the file has its hash only.
  return {0, "added API key " + key.name + " (" + roleText(key) +
                 (key.read_only ? ", read-only" : "") + "); its secret, shown once:\n" + *secret +
                 "\n"};
}

int runKeyCommand(const std::vector<std::string>& args, const std::string& keys_file, bool etcd) {
  Result<KeyCommand> command = parseKeyCommand(args, keys_file);
  KeyOutcome outcome;
  // A bad command line is reported as such even with etcd; a good one is then refused before the
  // keys file is read.
  if (!command) {
    outcome = {2, "quaylock key: " + command.error().message + "\n"};
  } else if (etcd) {
    outcome = {2,
               "quaylock key: with ETCD_ENDPOINTS the keys are kept in etcd; make, list and "
               "revoke them in the console or at /api/keys\n"};
  } else {
    outcome = runKey(*command, Time::now());
  }
  // Only a success goes to stdout, so a script that captures it gets no error text.
  std::fputs(outcome.text.c_str(), outcome.status == 0 ? stdout : stderr);
  return outcome.status;
}

}  // namespace quaylock::accounts
