// Host names that choose a rule: a forward-auth check that names no proxy
// is judged by the rule listing the host the client asked for. A rule lists
// exact names ("app.example.net") and wildcards ("*.example.net", any name
// below example.net, not example.net itself). The names of every rule are
// compiled per snapshot into one table, so a check finds its rule with a
// hash lookup per label, and rules without hosts cost nothing.
#ifndef QUAYLOCK_STORE_HOSTS_H_
#define QUAYLOCK_STORE_HOSTS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quaylock::store {

class CompiledRule;

// The longest host name matched; longer request hosts match nothing.
inline constexpr size_t kMaxHostLength = 253;

// A host pattern as entered, trimmed and lower-cased: a name of letters,
// digits and hyphens in dot-separated labels of 1..63 characters (not
// starting or ending with a hyphen, one trailing dot dropped), or "*." and
// such a name. Fails naming the text: `hosts: "<text>" is not a host name
// or *.name`.
Result<std::string> normalizeHostPattern(std::string_view text);

// Every pattern normalised, duplicates dropped, in the order given; fails
// at the first that is not a pattern.
Result<std::vector<std::string>> normalizeHostPatterns(const std::vector<std::string>& texts);

// A name two rules list (the same exact name, or the same wildcard):
// `host already used by rule <name>: <pattern>`, naming the first rule
// holding it. Rules are given in any order as (name, patterns).
struct RuleHosts {
  std::string_view name;
  const std::vector<std::string>* hosts;
};
Status checkHostsUnique(const std::vector<RuleHosts>& rules);

// The host a request asked for, from a Host or X-Forwarded-Host value:
// trimmed, without a port and one trailing dot, lower-cased into `buffer`.
// Empty when the value cannot name a listed host (an IPv6 literal, a list,
// longer than kMaxHostLength).
using HostBuffer = std::array<char, kMaxHostLength>;
std::string_view requestHost(std::string_view value, HostBuffer& buffer);

// The rules' hosts of one snapshot. The names and patterns point into the
// rules it was built from, which the snapshot holds as long as the table.
class HostTable {
 public:
  struct Choice {
    const std::string* name = nullptr;  // the rule's key
    const CompiledRule* rule = nullptr;
    std::string_view pattern;  // as listed: "a.example.net" or "*.example.net"
  };

  // Adds the patterns of one rule; a pattern listed already stays with the
  // rule that listed it first.
  void add(const std::string& name, const CompiledRule& rule);
  bool empty() const { return size() == 0; }
  size_t size() const;

  // The rule for a request host (as requestHost() gives it): the exact name,
  // else the longest wildcard suffix; null when none lists it.
  const Choice* find(std::string_view host) const;
  // The rule listing exactly this pattern; null when none does.
  const Choice* findPattern(std::string_view pattern) const;

 private:
  // Open addressing over a hash of each name read from its end, so that one
  // pass over a request host hashes the host and every name below each of
  // its labels at once: a lookup hashes the host once and then only probes.
  class Names {
   public:
    // Keeps the choice of a key present already.
    void insert(uint64_t hash, const Choice& choice);
    const Choice* find(uint64_t hash, std::string_view key) const;
    size_t size() const { return used_; }

   private:
    struct Slot {
      uint64_t hash = 0;
      std::string_view key;
      Choice choice;  // choice.name == nullptr: a free slot
    };
    std::vector<Slot> slots_;
    size_t used_ = 0;
  };
  Names exact_;
  // Keyed by the name below the "*.": "example.net" for "*.example.net".
  Names wildcards_;
};

}  // namespace quaylock::store

#endif  // QUAYLOCK_STORE_HOSTS_H_
