// The direct-path watch: which relayed peers were upgraded to a direct connection.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kb::node {

// One check of the direct-path watch: each connected peer (base58 id) with whether it has
// a direct connection, against the table of the last check, which it updates. Gives the
// peers whose relayed episode begins (false) or who were upgraded to direct (true).
std::vector<std::pair<std::string, bool>> direct_path_check(std::map<std::string, bool>& table,
                                                            const std::vector<std::pair<std::string, bool>>& peers);
// "66%" for 2 upgrades in 3 episodes; "" before the first episode.
std::string success_rate(std::int64_t upgrades, std::int64_t episodes);

}  // namespace kb::node
