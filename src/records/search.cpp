#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_map>

#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "records/database.hpp"
#include "records/internal.hpp"
#include "records/sqlite.hpp"

namespace vantoria::records {

namespace {

constexpr const char* kStatistics = R"(
            SELECT
                COUNT(*) as total,
                SUM(CASE WHEN success = 1 AND num_plates > 0 THEN 1 ELSE 0 END) as successful,
                SUM(CASE WHEN success = 0 OR num_plates = 0 THEN 1 ELSE 0 END) as failed,
                SUM(num_plates) as total_plates,
                AVG(processing_time) as avg_time
            FROM detections
        )";

constexpr const char* kHourly = R"(
            SELECT
                strftime('%Y-%m-%dT%H:00:00', timestamp) as hour,
                COUNT(*) as count,
                SUM(num_plates) as plates
            FROM detections
            WHERE timestamp >= ?
            GROUP BY hour
            ORDER BY hour
        )";

constexpr const char* kTopPlateRows =
    "SELECT plates FROM detections WHERE num_plates > 0 ORDER BY timestamp DESC LIMIT 500";

// The attribute filters and the keys under which enrichment stores each.
struct AttributeFilter {
  std::string SearchQuery::*field;
  const char* key;
};
constexpr std::array<AttributeFilter, 6> kAttributeFilters{{
    {&SearchQuery::mmc_make, "mmc_make"},
    {&SearchQuery::mmc_model, "mmc_model"},
    {&SearchQuery::mmc_color, "mmc_color"},
    {&SearchQuery::mmc_type, "mmc_type"},
    {&SearchQuery::mmc_nation, "mmc_plate_nation"},
    {&SearchQuery::mmc_side, "mmc_vehicle_side"},
}};

// JSON columns read inside SQL: a text that is not valid JSON (or not of the expected kind)
// counts as holding nothing instead of failing the whole search.
constexpr const char* kConfidenceCondition =
    "EXISTS (SELECT 1 FROM json_each(CASE WHEN NOT json_valid(confidences) THEN '[]' "
    "WHEN json_type(confidences) = 'array' THEN confidences ELSE '[]' END) AS c "
    "WHERE c.type IN ('integer', 'real') AND c.value >= ?)";

constexpr const char* kAttributeCondition =
    "EXISTS (SELECT 1 FROM json_tree(CASE WHEN json_valid(mmc_data) THEN mmc_data "
    "ELSE 'null' END) AS t WHERE t.key = ? AND t.atom LIKE ?)";

// The query is looked for in each plate text itself, not in the list's JSON text, whose
// brackets, quotes and escape sequences would otherwise match too.
constexpr const char* kPlateCondition =
    "EXISTS (SELECT 1 FROM json_each(CASE WHEN NOT json_valid(plates) THEN '[]' "
    "WHEN json_type(plates) = 'array' THEN plates ELSE '[]' END) AS p "
    "WHERE p.type = 'text' AND p.value LIKE ?)";

// "%" and "_" in the user's text stay LIKE's wildcards; the text is a bound parameter, so
// they can widen a match and nothing more.
std::string like_anywhere(const std::string& text) { return "%" + text + "%"; }

ordered_json zero_if_empty(const ordered_json& v) {
  if (v.is_null()) return 0;
  if (v.is_number_float() && v.get<double>() == 0.0) return 0;
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) return 0;
  return v;
}

// datetime.now() - timedelta(hours=hours): naive arithmetic on the local wall-clock time, in
// the stored timestamp form.
std::string local_time_hours_ago(std::int64_t hours_back) {
  using namespace std::chrono;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  local_days today{year{lt.tm_year + 1900} / month{static_cast<unsigned>(lt.tm_mon + 1)} /
                   day{static_cast<unsigned>(lt.tm_mday)}};
  // Years 1 to 9999 span about 87.6 million hours; anything beyond cannot be written.
  constexpr std::int64_t kMaxHours = 24LL * 366 * 10000;
  if (hours_back > kMaxHours || hours_back < -kMaxHours) throw OverflowError("date value out of range");
  auto now = local_time<microseconds>{today} + std::chrono::hours(lt.tm_hour) + minutes(lt.tm_min) +
             seconds(lt.tm_sec) + microseconds(ts.tv_nsec / 1000);
  auto then = now - std::chrono::hours(hours_back);
  auto then_day = floor<days>(then);
  year_month_day ymd{then_day};
  if (ymd.year() < year{1} || ymd.year() > year{9999}) {
    throw OverflowError("date value out of range");
  }
  hh_mm_ss<microseconds> hms{then - then_day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (auto us = hms.subseconds().count(); us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  return out;
}

}  // namespace

ordered_json ANPRDatabase::get_statistics() const {
  auto rows = sql::with_reader(*pool_, [](sql::Connection& conn) { return conn.query(kStatistics); });
  const ordered_json& row = rows.at(0);
  ordered_json avg = zero_if_empty(row.at("avg_time"));
  if (avg.is_number_float()) avg = pycompat::round_to(avg.get<double>(), 4);
  ordered_json stats = ordered_json::object();
  stats["total_detections"] = zero_if_empty(row.at("total"));
  stats["successful_detections"] = zero_if_empty(row.at("successful"));
  stats["failed_detections"] = zero_if_empty(row.at("failed"));
  stats["total_plates_found"] = zero_if_empty(row.at("total_plates"));
  stats["avg_processing_sec"] = avg;
  return stats;
}

std::vector<ordered_json> ANPRDatabase::search_plates(const SearchQuery& q) const {
  internal::DetectionFilter filter;
  if (!q.query.empty()) filter.add(kPlateCondition, like_anywhere(q.query));
  filter.add_time_bounds(q.date_from, q.date_to);
  if (q.min_confidence > 0) {
    filter.conditions.emplace_back("num_plates > 0");
    filter.add(kConfidenceCondition, q.min_confidence);
  }
  for (const auto& filter_spec : kAttributeFilters) {
    const std::string& value = q.*filter_spec.field;
    if (value.empty()) continue;
    filter.conditions.emplace_back(kAttributeCondition);
    filter.params.emplace_back(std::string(filter_spec.key));
    filter.params.emplace_back(like_anywhere(value));
  }
  return internal::detection_page(*pool_, std::move(filter), q.limit, q.offset);
}

std::vector<ordered_json> ANPRDatabase::get_hourly_stats(std::int64_t hours) const {
  std::string since = local_time_hours_ago(hours);
  return sql::with_reader(*pool_, [&](sql::Connection& conn) { return conn.query(kHourly, {since}); });
}

std::vector<ordered_json> ANPRDatabase::get_top_plates(std::int64_t limit) const {
  auto rows = sql::with_reader(*pool_, [](sql::Connection& conn) { return conn.query(kTopPlateRows); });
  // Counted in order of first appearance, newest detection first, so the stable sort below
  // breaks ties in favour of the plate seen most recently.
  std::vector<std::pair<std::string, std::int64_t>> counts;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& row : rows) {
    const ordered_json& text = row.at("plates");
    if (!text.is_string()) continue;
    ordered_json plates;
    try {
      plates = json::loads(text.get_ref<const std::string&>());
    } catch (const std::exception&) {
      continue;
    }
    if (!plates.is_array()) continue;
    for (const auto& plate : plates) {
      if (!plate.is_string()) continue;
      const auto& name = plate.get_ref<const std::string&>();
      auto [it, inserted] = index.try_emplace(name, counts.size());
      if (inserted) counts.emplace_back(name, 0);
      ++counts[it->second].second;
    }
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // A negative limit drops that many from the end, as a slice does.
  auto n = static_cast<std::int64_t>(counts.size());
  std::int64_t keep = limit >= 0 ? std::min(limit, n) : std::max<std::int64_t>(0, n + limit);
  std::vector<ordered_json> top;
  for (std::int64_t i = 0; i < keep; ++i) {
    ordered_json entry = ordered_json::object();
    entry["plate"] = counts[static_cast<std::size_t>(i)].first;
    entry["count"] = counts[static_cast<std::size_t>(i)].second;
    top.push_back(std::move(entry));
  }
  return top;
}

}  // namespace vantoria::records
