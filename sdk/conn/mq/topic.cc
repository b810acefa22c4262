#include "sdk/conn/mq/topic.h"

namespace sdk::conn::mq {

std::string JoinParts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool MQTTFilterMatches(std::string_view filter, std::string_view topic) {
  // Topics starting with '$' are never matched by a filter starting with a wildcard.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  while (true) {
    size_t fe = filter.find('/');
    std::string_view flevel = filter.substr(0, fe);
    if (flevel == "#") return true;  // also matches the parent level ("a/#" matches "a")
    size_t te = topic.find('/');
    std::string_view tlevel = topic.substr(0, te);
    if (flevel != "+" && flevel != tlevel) return false;
    if (fe == std::string_view::npos || te == std::string_view::npos) {
      if (fe == std::string_view::npos && te == std::string_view::npos) return true;
      // Filter "a/#" against topic "a": the remaining filter level is "#".
      return te == std::string_view::npos && filter.substr(fe + 1) == "#";
    }
    filter.remove_prefix(fe + 1);
    topic.remove_prefix(te + 1);
  }
}

}  // namespace sdk::conn::mq
