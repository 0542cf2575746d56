#include "front_ends/view_probe/view_probe.h"

#include <algorithm>

namespace lmc::test {

std::vector<std::string> reading_order(std::vector<ShownText> texts) {
  std::sort(texts.begin(), texts.end(), [](const ShownText& a, const ShownText& b) { return a.at.y < b.at.y; });
  std::vector<std::string> order;
  for (std::size_t first = 0; first < texts.size();) {
    // A row is the topmost text left and every text whose extent reaches into its middle or
    // whose middle it reaches: a label beside a taller field is on the field's row.
    const Rect& lead = texts[first].at;
    const int lead_middle = lead.y + lead.height / 2;
    std::size_t end = first + 1;
    while (end < texts.size()) {
      const Rect& r = texts[end].at;
      const int middle = r.y + r.height / 2;
      if ((middle < lead.y || middle >= lead.bottom()) && (lead_middle < r.y || lead_middle >= r.bottom())) break;
      ++end;
    }
    std::sort(texts.begin() + static_cast<std::ptrdiff_t>(first), texts.begin() + static_cast<std::ptrdiff_t>(end),
              [](const ShownText& a, const ShownText& b) { return a.at.x < b.at.x; });
    for (std::size_t i = first; i < end; ++i) order.push_back(texts[i].text);
    first = end;
  }
  return order;
}

}  // namespace lmc::test
