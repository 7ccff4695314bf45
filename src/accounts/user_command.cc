/*
 * Runs the account commands that edit or list the users file. Control goes one way: the arguments
 * are parsed into a command, the command is applied to a list read from the file, and the outcome
 * is printed on one of the two output streams. An edit changes the list in memory and reaches the
 * disk in a single write at the end, so a refusal on the way leaves the file as it was. Passwords
 * come through a callback, which keeps the terminal handling apart from the editing. That handling
 * shares the saved settings and a flag with a signal handler, so the order of its steps matters.
 */
#include "accounts/user_command.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "accounts/api_keys.h"
#include "accounts/command_options.h"
#include "accounts/password.h"
#include "accounts/totp.h"
#include "base/quote.h"

namespace quaylock::accounts {
namespace {

// Longer lines on standard input are refused rather than cut.
constexpr size_t kMaxPasswordBytes = 4096;

constexpr std::string_view kPrefix = "quaylock user: ";

// Exit status 2 covers bad arguments and also refusals found later, such as an unknown account or
// a password that is too short.
UserOutcome usage(const std::string& message) { return {2, std::string(kPrefix) + message + "\n"}; }
UserOutcome fileError(const std::string& message) {
  return {1, std::string(kPrefix) + message + "\n"};
}
UserOutcome done(std::string text) { return {0, std::move(text)}; }

// Gives the form that --role takes: an owner of ssh and web becomes "owner:ssh,web", while an
// admin is the bare word.
std::string roleText(const Account& account) {
  if (account.role != Role::kOwner) return "admin";
  std::string out = "owner:";
  for (size_t i = 0; i < account.proxies.size(); ++i) {
    out += (i > 0 ? "," : "") + account.proxies[i];
  }
  return out;
}

// A line of `fd` without its line end; nullopt at the end of the input.
Result<std::optional<std::string>> readLine(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    // Reads one byte at a time so that nothing past the line end is consumed; bytes taken ahead
    // would be lost to the next call, which reads the repeated password.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) return fail("cannot read the password from standard input");
    // A last line without a newline still counts: "abc" and then the end of input gives "abc".
    // Only an end with nothing read gives nullopt; a bare newline gives an empty string.
    if (n == 0) {
      if (line.empty()) return std::optional<std::string>();
      break;
    }
    if (c == '\n') break;
    // Tested before the byte is added, so 4096 bytes pass and the next one fails, unless it is the
    // newline.
    if (line.size() >= kMaxPasswordBytes) {
      return fail("the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes");
    }
    line += c;
  }
  // Input with CRLF line ends would otherwise leave a carriage return as part of the password.
  if (line.ends_with('\r')) line.pop_back();
  return std::optional<std::string>(std::move(line));
}

// The terminal's settings while echo is off, given back if the command is
// interrupted there: a shell left without echo looks broken.
termios saved_terminal{};
// The type that a signal handler may share with the code it interrupts. It is set only once
// saved_terminal is filled, so the handler does not apply empty settings.
volatile sig_atomic_t echo_off = 0;

void restoreAndStop(int signal) {
  if (echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  // The default action has to be back before the raise, or the signal would come to this handler
  // again. Raising it ends the process by that signal, as if it had not been caught.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Asks on the terminal with echo off (prompting once it is off, so that
// nothing typed after the prompt shows), giving the terminal back as it was.
Result<std::string> askSilently(const char* prompt) {
  // Failure means there are no terminal settings to change; the prompt and the read then go ahead
  // without touching echo or signals.
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved_terminal) == 0;
  if (terminal) {
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the newline of the Enter key, so that the next output starts on a line of its
    // own.
    quiet.c_lflag |= ECHONL;
    std::signal(SIGINT, restoreAndStop);
    std::signal(SIGTERM, restoreAndStop);
    // Set before the terminal is changed: a signal between the two steps merely puts back settings
    // that still hold, whereas the other order could leave echo off. The change itself also
    // discards input typed but not yet read.
    echo_off = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // Goes to standard error, which keeps the prompt out of redirected standard output.
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  Result<std::optional<std::string>> line = readLine(STDIN_FILENO);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    // Cleared only after the settings are back, and the handlers are dropped last, so a signal at
    // any point from echo off to here finds the terminal restored.
    echo_off = 0;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
  // Looked at only now, so that a failed read also gives the terminal back first.
  if (!line) return std::unexpected(line.error());
  if (!*line) return fail("no password given");
  return std::move(**line);
}

// The account of that name, or null.
Account* findIn(AccountList& accounts, const std::string& name) {
  auto it = std::find_if(accounts.begin(), accounts.end(),
                         [&name](const Account& a) { return a.name == name; });
  // Points into the vector itself: writing through it edits the list, and adding or erasing an
  // element can make it invalid.
  return it == accounts.end() ? nullptr : &*it;
}

UserOutcome noSuchAccount(const UserCommand& command) {
  return usage("no account " + quote(command.name) + " in " + command.file);
}

// The hash of a new password long enough, or why there is none.
Result<std::string> newPassword(const std::function<Result<std::string>()>& password) {
  Result<std::string> given = password();
  if (!given) return given;
  // Checked before hashing, so a refused password costs no hash. An empty line from the input ends
  // here too.
  if (given->size() < kMinPasswordLength) {
    return fail("the password is shorter than " + std::to_string(kMinPasswordLength) +
                " characters");
  }
  Result<std::string> hash = hashPassword(*given);
  if (!hash) return fail(hash.error().message);
  return hash;
}

std::string listing(const UsersRead& read, const std::string& path) {
  if (read.accounts.empty()) {
    return read.missing ? "no accounts: " + path + " does not exist yet\n"
                        : "no accounts in " + path + "\n";
  }
  // Both start at 4, the length of the headings NAME and ROLE, so short entries do not break the
  // columns.
  size_t name_width = 4, role_width = 4;
  for (const Account& a : read.accounts) {
    name_width = std::max(name_width, a.name.size());
    role_width = std::max(role_width, roleText(a).size());
  }
  const auto row = [&](std::string_view name, std::string_view role, std::string_view totp) {
    std::string line(name);
    // Pads to the widest entry plus two. With "alice" as the longest name, NAME gets 5 + 2 - 4 = 3
    // spaces and alice gets 2. The subtraction cannot wrap, because the widths were taken over the
    // same rows.
    line.append(name_width + 2 - name.size(), ' ');
    line += role;
    line.append(role_width + 2 - role.size(), ' ');
    line += totp;
    return line + "\n";
  };
  std::string out = row("NAME", "ROLE", "TOTP");
  for (const Account& a : read.accounts) {
    out += row(a.name, roleText(a), a.totp.empty() ? "off" : "on");
  }
  return out;
}

}  // namespace

Result<UserCommand> parseUserCommand(const std::vector<std::string>& args,
                                     const std::string& users_file) {
  Result<CommandOptions> options = parseCommandOptions(args, "--off", true);
  if (!options) return std::unexpected(options.error());
  UserCommand command;
  command.file = std::move(options->file);
  command.off = options->flag;
  const std::optional<std::string>& role = options->role;
  const std::vector<std::string>& words = options->words;
  if (words.empty()) return fail("add, passwd, remove, totp or list?");
  const std::string& verb = words[0];
  static constexpr std::pair<std::string_view, UserAction> kVerbs[] = {
      {"add", UserAction::kAdd},   {"passwd", UserAction::kPasswd}, {"remove", UserAction::kRemove},
      {"totp", UserAction::kTotp}, {"list", UserAction::kList},
  };
  const auto* found = std::find_if(std::begin(kVerbs), std::end(kVerbs),
                                   [&verb](const auto& v) { return v.first == verb; });
  if (found == std::end(kVerbs)) {
    return fail("unknown command " + quote(verb) + ": add, passwd, remove, totp or list");
  }
  command.action = found->second;
  if (command.action == UserAction::kList) {
    if (words.size() > 1) return fail("list takes no name");
  } else {
    // The verb counts as a word: "remove bob" is two, while "remove" alone or with two names is
    // refused.
    if (words.size() != 2) return fail(verb + " takes one account name");
    command.name = words[1];
    if (Status name = validateName(command.name); !name) {
      return fail("account name " + name.error().message);
    }
  }
  // Tests whether the option was given, not command.role, whose default is admin and would look
  // the same as no option.
  if (role && command.action != UserAction::kAdd) return fail("--role goes with add only");
  if (command.off && command.action != UserAction::kTotp) return fail("--off goes with totp only");
  // Without --role the defaults stand: an added account is an admin with no proxies.
  if (role) {
    if (Status s = parseRoleSpec(*role, &command.role, &command.proxies); !s) {
      return fail("--role " + s.error().message);
    }
  }
  // --file wins; the configured path is only the fallback.
  if (command.file.empty()) command.file = users_file;
  if (command.file.empty()) return fail("no users file: set USERS_FILE or give --file PATH");
  return command;
}

UserOutcome runUser(const UserCommand& command,
                    const std::function<Result<std::string>()>& password) {
  Result<UsersRead> read = readUsersFile(command.file);
  if (!read) return fileError(read.error().message);
  // Leaves before any password is asked for or anything is written.
  if (command.action == UserAction::kList) return done(listing(*read, command.file));
  // Takes only the list out of the result; its missing flag and id are still needed for the check
  // before the write.
  AccountList accounts = std::move(read->accounts);
  Account* account = findIn(accounts, command.name);
  std::string said;
  switch (command.action) {
    case UserAction::kList:
      break;
    case UserAction::kAdd: {
      if (account != nullptr) {
        return usage("account " + quote(command.name) +
                     " exists already (quaylock user passwd changes its password)");
      }
      // Asked for after the name check, so that nobody types a password twice only to learn that
      // the name is taken.
      Result<std::string> hash = newPassword(password);
      if (!hash) return usage(hash.error().message);
      Account added{.name = command.name,
                    .password = std::move(*hash),
                    .role = command.role,
                    .proxies = command.proxies};
      // Composed before the move below, which empties the account it describes.
      said = "added account " + command.name + " (" + roleText(added) + ")\n";
      // The place in the list does not matter, since encodeUsersFile sorts by name.
      accounts.push_back(std::move(added));
      break;
    }
    case UserAction::kPasswd: {
      if (account == nullptr) return noSuchAccount(command);
      Result<std::string> hash = newPassword(password);
      if (!hash) return usage(hash.error().message);
      account->password = std::move(*hash);
      said = "changed the password of " + command.name + "\n";
      break;
    }
    case UserAction::kRemove:
      if (account == nullptr) return noSuchAccount(command);
      // The pointer's distance from the start of the vector is its index, which gives the iterator
      // that erase needs.
      accounts.erase(accounts.begin() + (account - accounts.data()));
      said = "removed account " + command.name + "\n";
      break;
    case UserAction::kTotp:
      if (account == nullptr) return noSuchAccount(command);
      if (command.off) {
        // Nothing to change counts as success and skips the write.
        if (account->totp.empty()) return done("TOTP was off already for " + command.name + "\n");
        account->totp.clear();
        said = "turned TOTP off for " + command.name + "\n";
        break;
      }
      // Must be worded before the new secret is stored, as the old value decides between "turned
      // on" and "replaced".
      said = (account->totp.empty() ? "turned TOTP on for " : "replaced the TOTP secret of ") +
             command.name + "; add it to an authenticator app now (it is not shown again):\n";
      account->totp = newTotpSecret();
      said += account->totp + "\n" + otpauthURI(command.name, account->totp) + "\n";
      break;
  }
  // Never over an edit made since the file was read.
  Result<std::optional<FileId>> now = identityOf(command.file);
  if (!now) return fileError(now.error().message);
  // A file that was missing must still be missing: if it has appeared since, its id differs from
  // nullopt and the write is refused. Otherwise the id must equal the one read.
  if (*now != (read->missing ? std::nullopt : std::optional<FileId>(read->id))) {
    return fileError(command.file + " was changed meanwhile; nothing written, try again");
  }
  if (Result<FileId> written = writeUsersFile(command.file, accounts); !written) {
    return fileError(written.error().message);
  }
  return done(std::move(said));
}

Result<std::string> readNewPassword() {
  // Piped input is read once, without a prompt or a repeat.
  if (!::isatty(STDIN_FILENO)) {
    Result<std::optional<std::string>> line = readLine(STDIN_FILENO);
    if (!line) return std::unexpected(line.error());
    if (!*line) return fail("no password on standard input");
    return std::move(**line);
  }
  Result<std::string> first = askSilently("New password: ");
  if (!first) return first;
  Result<std::string> again = askSilently("Again: ");
  if (!again) return again;
  if (*first != *again) return fail("the two passwords differ");
  return first;
}

int runUserCommand(const std::vector<std::string>& args, const std::string& users_file) {
  UserOutcome outcome;
  // Comes before parsing, so when it fails the status is 1 whatever the arguments are.
  if (Status crypto = initCrypto(); !crypto) {
    outcome = fileError(crypto.error().message);
  } else if (Result<UserCommand> command = parseUserCommand(args, users_file); !command) {
    outcome = usage(command.error().message);
  } else {
    outcome = runUser(*command, readNewPassword);
  }
  // The status picks the stream, so a script that captures standard output gets no error text.
  std::fputs(outcome.text.c_str(), outcome.status == 0 ? stdout : stderr);
  return outcome.status;
}

}  // namespace quaylock::accounts
