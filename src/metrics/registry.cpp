/*
 * Keeps metric families and renders them as exposition text. Register checks the names and claims
 * each family's sample names under mu_, and the registry then owns the Family for its whole life,
 * so the raw pointers in handles stay valid. Counter and histogram series live in per-family maps
 * keyed by label values. SeriesFor makes them on first use under the family's shared mutex, and
 * they are never erased. Render copies the family list under mu_, writes each family under only
 * that family's lock, and calls gauge readers with no registry lock held.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>

#include "metrics/format.h"

namespace metrics {

// counts_ has one slot per bound plus one above every bound, and make_unique value-initialises the
// atomics to zero.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::Observe(double v) {
  // !(v <= bound) keeps NaN past every bound.
  auto it = std::partition_point(bounds_.begin(), bounds_.end(), [v](double b) { return !(v <= b); });
  counts_[it - bounds_.begin()].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// The running total turns per-slot counts into cumulative ones, so raw {2, 0, 3} gives {2, 2, 5},
// ending with the total count. Each slot is loaded separately, so observations can land between
// the loads.
std::vector<std::uint64_t> Histogram::Buckets() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

namespace detail {

enum class Kind { kCounter, kHistogram, kGauge };

// Compares label-value sequences element by element as string_views, so a map keyed by
// vector<string> can be searched with a span of string_views without building strings.
struct ValuesLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), std::less<std::string_view>());
  }
};

template <typename Series>
using SeriesMap = std::map<std::vector<std::string>, Series, ValuesLess>;

// Everything but the series maps is set before Register and left unchanged afterwards; only the
// maps need mu. Each kind uses only its own fields.
struct Family {
  Kind kind;
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  std::vector<double> bounds;  // histograms
  GaugeSetReader read;         // gauges

  mutable locks::SharedMutex mu;
  SeriesMap<Counter> counters GUARDED_BY(mu);
  SeriesMap<Histogram> histograms GUARDED_BY(mu);
};

// A shared lock serves the common case where the series already exists. On a miss, the lookup is
// repeated under the writer lock because another thread may have added the same key after the
// reader lock was released.
template <typename Series>
Series& SeriesFor(Family& f, std::span<const std::string_view> values) {
  // The analysis cannot follow the map through the reference; every use of
  // it below is under f.mu.
  auto map = [&f]() NO_THREAD_SAFETY_ANALYSIS -> SeriesMap<Series>& {
    if constexpr (std::is_same_v<Series, Counter>) {
      return f.counters;
    } else {
      return f.histograms;
    }
  };
  {
    locks::ReaderLock lock(&f.mu);
    // The reference outlives the lock because std::map nodes never move and series are never
    // erased.
    if (auto it = map().find(values); it != map().end()) return it->second;
  }
  locks::WriterLock lock(&f.mu);
  auto it = map().find(values);
  if (it == map().end()) {
    std::vector<std::string> key(values.begin(), values.end());
    if constexpr (std::is_same_v<Series, Counter>) {
      it =
          map().emplace(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple()).first;
    } else {
      // Each histogram's span points into f.bounds, which stays unchanged after Register and lives
      // as long as the family.
      it = map()
               .emplace(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                        std::forward_as_tuple(std::span<const double>(f.bounds)))
               .first;
    }
  }
  return it->second;
}

template Counter& SeriesFor<Counter>(Family&, std::span<const std::string_view>);
template Histogram& SeriesFor<Histogram>(Family&, std::span<const std::string_view>);

}  // namespace detail

namespace {

using detail::Family;
using detail::Kind;

// Accepts ASCII letters, digits and underscore, with no leading digit: "http_code" passes, while
// "2xx" and "a-b" fail.
bool IsLabelName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool IsMetricName(std::string_view s) {
  std::string without_colons(s);
  std::replace(without_colons.begin(), without_colons.end(), ':', '_');
  return IsLabelName(without_colons);
}

std::unique_ptr<Family> NewFamily(Kind kind, std::string_view name, std::string_view help,
                                  std::span<const std::string_view> labels) {
  auto f = std::make_unique<Family>();
  f->kind = kind;
  f->name = name;
  f->help = help;
  f->label_names.assign(labels.begin(), labels.end());
  return f;
}

// values may not hold more entries than f.label_names. For example, name x, suffix _bucket, label
// name code with value "a" and le "0.5" give x_bucket{code="a",le="0.5"} followed by a space.
void AppendSample(std::string& out, const Family& f, std::string_view suffix, const std::vector<std::string>& values,
                  std::string_view le = {}) {
  out += f.name;
  out += suffix;
  if (!values.empty() || !le.empty()) {
    char sep = '{';
    for (std::size_t i = 0; i < values.size(); ++i) {
      out += sep;
      out += f.label_names[i];
      out += "=\"";
      AppendLabelValue(out, values[i]);
      out += '"';
      sep = ',';
    }
    if (!le.empty()) {
      out += sep;
      out += "le=\"";
      out += le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
}

void AppendHead(std::string& out, const Family& f) {
  if (!f.help.empty()) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendHelp(out, f.help);
    out += '\n';
  }
  out += "# TYPE ";
  out += f.name;
  switch (f.kind) {
    case Kind::kCounter: out += " counter\n"; break;
    case Kind::kHistogram: out += " histogram\n"; break;
    case Kind::kGauge: out += " gauge\n"; break;
  }
}

void AppendCounters(std::string& out, const Family& f) {
  locks::ReaderLock lock(&f.mu);
  for (const auto& [values, counter] : f.counters) {
    AppendSample(out, f, "", values);
    out += std::to_string(counter.Value());
    out += '\n';
  }
}

void AppendHistograms(std::string& out, const Family& f) {
  // The bound texts are formatted once per family, before the lock, and reused for every series.
  // The appended "+Inf" pairs with the last entry of Buckets().
  std::vector<std::string> les;
  for (double b : f.bounds) les.push_back(FormatValue(b));
  les.push_back("+Inf");
  locks::ReaderLock lock(&f.mu);
  for (const auto& [values, histogram] : f.histograms) {
    const std::vector<std::uint64_t> buckets = histogram.Buckets();
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      AppendSample(out, f, "_bucket", values, les[i]);
      out += std::to_string(buckets[i]);
      out += '\n';
    }
    AppendSample(out, f, "_sum", values);
    AppendValue(out, histogram.Sum());
    out += '\n';
    AppendSample(out, f, "_count", values);
    // _count is the +Inf bucket, so it agrees with the buckets even when Sum lags.
    out += std::to_string(buckets.back());
    out += '\n';
  }
}

// Turns any exception from a reader into an error, so a throwing gauge drops only its own family
// from Render.
errors::Result<std::vector<GaugeValue>> CallReader(const Family& f) {
  try {
    return f.read();
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("%s", e.what()));
  } catch (...) {
    return errors::Fail(errors::Errorf("unknown exception"));
  }
}

// The reader's values sorted by label values, or why the family is left out.
errors::Result<std::vector<GaugeValue>> ReadGauge(const Family& f) {
  errors::Result<std::vector<GaugeValue>> read = CallReader(f);
  if (!read) return errors::Fail(errors::Errorf("reading gauge %s: %w", f.name, read.error()));
  std::vector<GaugeValue>& values = *read;
  for (const GaugeValue& v : values) {
    if (v.label_values.size() != f.label_names.size()) {
      return errors::Fail(errors::Errorf("reading gauge %s: %d label values for %d label names", f.name,
                                         v.label_values.size(), f.label_names.size()));
    }
  }
  // Sorting makes equal label values neighbours, so adjacent_find finds duplicates in one pass;
  // this order is also the order written.
  std::sort(values.begin(), values.end(),
            [](const GaugeValue& a, const GaugeValue& b) { return a.label_values < b.label_values; });
  auto same = [](const GaugeValue& a, const GaugeValue& b) { return a.label_values == b.label_values; };
  if (std::adjacent_find(values.begin(), values.end(), same) != values.end()) {
    return errors::Fail(errors::Errorf("reading gauge %s: the same label values twice", f.name));
  }
  // values refers into read, so the sorted vector is what is returned.
  return read;
}

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

// Every check runs before anything is kept, so a failure leaves the registry unchanged. A
// histogram also claims its base name, so a histogram x and a counter x_count clash in either
// order.
errors::Result<Family*> Registry::Register(std::unique_ptr<Family> f) {
  if (!IsMetricName(f->name)) return errors::Fail(errors::Errorf("metric name %q is not valid", f->name));
  std::set<std::string_view> seen;
  for (const std::string& label : f->label_names) {
    if (!IsLabelName(label) || label.starts_with("__")) {
      return errors::Fail(errors::Errorf("metric %s: label name %q is not valid", f->name, label));
    }
    if (!seen.insert(label).second) {
      return errors::Fail(errors::Errorf("metric %s: label name %q is repeated", f->name, label));
    }
    if (f->kind == Kind::kHistogram && label == "le") {
      return errors::Fail(errors::Errorf("metric %s: label name \"le\" is kept for buckets", f->name));
    }
  }
  std::vector<std::string> names = {f->name};
  if (f->kind == Kind::kHistogram) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) names.push_back(f->name + suffix);
  }
  // Checking and inserting under one lock keeps two concurrent registrations from both claiming a
  // name.
  locks::MutexLock lock(&mu_);
  for (const std::string& name : names) {
    if (sample_names_.contains(name)) {
      return errors::Fail(
          errors::Errorf("metric %s: samples named %s are written by an earlier metric", f->name, name));
    }
  }
  sample_names_.insert(names.begin(), names.end());
  families_.push_back(std::move(f));
  // The pointer stays valid because families_ holds unique_ptrs, and growing the vector does not
  // move a Family.
  return families_.back().get();
}

errors::Result<Family*> Registry::AddCounterFamily(std::string_view name, std::string_view help,
                                                   std::span<const std::string_view> labels) {
  auto f = Register(NewFamily(Kind::kCounter, name, help, labels));
  // A family without labels gets its single series now, so it is rendered as 0 before any Inc.
  if (f && labels.empty()) detail::SeriesFor<Counter>(**f, {});
  return f;
}

errors::Result<Family*> Registry::AddHistogramFamily(std::string_view name, std::string_view help,
                                                     std::span<const std::string_view> labels,
                                                     std::span<const double> bounds) {
  auto family = NewFamily(Kind::kHistogram, name, help, labels);
  // A trailing +Inf is dropped before the checks because the +Inf bucket is always added; {0.1, 1,
  // +Inf} is stored as {0.1, 1}.
  if (!bounds.empty() && bounds.back() == std::numeric_limits<double>::infinity())
    bounds = bounds.first(bounds.size() - 1);
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      return errors::Fail(
          errors::Errorf("metric %s: bucket bounds must be finite and increasing; "
                         "bound %d is %s",
                         name, i + 1, FormatValue(bounds[i])));
    }
  }
  family->bounds.assign(bounds.begin(), bounds.end());
  auto f = Register(std::move(family));
  if (f && labels.empty()) detail::SeriesFor<Histogram>(**f, {});
  return f;
}

errors::Status Registry::AddGaugeFamily(std::string_view name, std::string_view help,
                                        std::span<const std::string_view> labels, GaugeSetReader read) {
  auto f = NewFamily(Kind::kGauge, name, help, labels);
  f->read = std::move(read);
  // Refused before Register, so a missing reader claims no name.
  if (!f->read) return errors::Fail(errors::Errorf("metric %s: no reader", name));
  auto registered = Register(std::move(f));
  if (!registered) return errors::Fail(registered.error());
  return errors::Ok();
}

errors::Status Registry::AddGauge(std::string_view name, std::string_view help, GaugeReader read) {
  if (!read) return errors::Fail(errors::Errorf("metric %s: no reader", name));
  // Wraps a single-value reader as a set reader that returns one unlabelled value and passes its
  // error through.
  return AddGaugeFamily(name, help, {}, [read = std::move(read)]() -> errors::Result<std::vector<GaugeValue>> {
    auto v = read();
    if (!v) return errors::Fail(v.error());
    return std::vector<GaugeValue>{GaugeValue{{}, *v}};
  });
}

errors::Status Registry::AddInfo(std::string_view name, std::string_view help,
                                 const std::vector<std::pair<std::string, std::string>>& labels) {
  std::vector<std::string_view> names;
  GaugeValue one{{}, 1};
  for (const auto& [label, value] : labels) {
    names.push_back(label);
    one.label_values.push_back(value);
  }
  return AddGaugeFamily(name, help, names,
                        [one]() -> errors::Result<std::vector<GaugeValue>> { return std::vector<GaugeValue>{one}; });
}

std::string Registry::Render(std::vector<errors::Error>* failures) const {
  std::vector<const Family*> families;
  {
    // Only pointers are copied under mu_. Families are owned by families_ and never removed, so
    // the pointers stay valid after unlocking.
    locks::MutexLock lock(&mu_);
    for (const auto& f : families_) families.push_back(f.get());
  }
  // Readers run outside mu_, so one may use the registry.
  std::string out;
  for (const Family* f : families) {
    switch (f->kind) {
      case Kind::kCounter:
        AppendHead(out, *f);
        AppendCounters(out, *f);
        break;
      case Kind::kHistogram:
        AppendHead(out, *f);
        AppendHistograms(out, *f);
        break;
      case Kind::kGauge: {
        auto values = ReadGauge(*f);
        // A failed gauge writes nothing, not even its HELP and TYPE lines, since those come only
        // after a successful read.
        if (!values) {
          if (failures) failures->push_back(values.error());
          break;
        }
        AppendHead(out, *f);
        for (const GaugeValue& v : *values) {
          AppendSample(out, *f, "", v.label_values);
          AppendValue(out, v.value);
          out += '\n';
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace metrics
