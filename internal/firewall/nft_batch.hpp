// The helper's change as one atomic nftables JSON batch: our old rules out, and for a
// mode other than "remove" our accepts in at the top of each filtering chain. Paths and
// names only ever travel as JSON strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/firewall/nft_read.hpp"
#include "internal/util/text/json.hpp"

namespace kb::firewall {

inline constexpr std::size_t kMaxComment = 128;

// "Kitebarrow (<proto>) <folder> - <file>" for the executable `exe`, without control
// characters or invalid UTF-8, cut to kMaxComment bytes at a character boundary.
std::string rule_comment(std::string_view proto_word, const std::string& exe);

// Deletes each rule of `remove`; then, for each chain of `open_in`, inserts at its top
// one TCP and one UDP accept for `port`. For "private" the accepts are limited to
// the private and link-local source ranges (an "ip" chain gets the IPv4 ones, "ip6" the
// IPv6 ones, "inet" both); for "public" they are not limited.
util::Json change_batch(const std::vector<RuleRef>& remove, const std::vector<ChainRef>& open_in,
                        const std::string& exe, std::string_view mode, int port);

// Whether the batch holds any command besides its header.
bool has_commands(const util::Json& batch);

}  // namespace kb::firewall
