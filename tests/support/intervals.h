// The virtual controller keeps when each answered request arrived and when
// its reply left ("intervals"); with the library lock working, no two of
// these overlap, on any port of any program.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/session.h"

namespace dcaxis::test {

using busy_interval = std::pair<double, double>;

inline std::vector<busy_interval> busy_intervals(controller_session& sim) {
    std::vector<busy_interval> out;
    const std::string all = sim.control("intervals");
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find(' ', start);
        if (end == std::string::npos) end = all.size();
        const std::string item = all.substr(start, end - start);
        const auto dash = item.find('-');
        out.emplace_back(std::stod(item.substr(0, dash)), std::stod(item.substr(dash + 1)));
        start = end + 1;
    }
    return out;
}

// How many intervals begin before the one before them has ended.
inline std::size_t overlap_count(std::vector<busy_interval> intervals) {
    std::sort(intervals.begin(), intervals.end());
    std::size_t count = 0;
    for (std::size_t i = 1; i < intervals.size(); ++i)
        if (intervals[i].first < intervals[i - 1].second) ++count;
    return count;
}

inline bool overlapping(const std::vector<busy_interval>& intervals) { return overlap_count(intervals) > 0; }

// Overlaps that the simulator's stamps alone can explain. It stamps a reply
// as its last write begins, so a simulator thread that loses its processor
// between the clock and the write stretches that one interval, which may
// then reach past the next request although the host had the reply long before. Such a
// stretched interval lasts several times the usual one; two exchanges that
// really run side by side overlap in intervals of the usual length.
struct overlap_tally {
    std::size_t unexplained = 0;  // the earlier interval of ordinary length
    std::size_t stretched = 0;
};

inline overlap_tally tally_overlaps(std::vector<busy_interval> intervals) {
    overlap_tally tally;
    if (intervals.size() < 2) return tally;
    std::vector<double> lengths;
    for (const auto& interval : intervals) lengths.push_back(interval.second - interval.first);
    std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
    const double ordinary = 3 * lengths[lengths.size() / 2];
    std::sort(intervals.begin(), intervals.end());
    for (std::size_t i = 1; i < intervals.size(); ++i) {
        if (intervals[i].first >= intervals[i - 1].second) continue;
        if (intervals[i - 1].second - intervals[i - 1].first > ordinary)
            ++tally.stretched;
        else
            ++tally.unexplained;
    }
    return tally;
}

inline void append(std::vector<busy_interval>& to, const std::vector<busy_interval>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

}  // namespace dcaxis::test
