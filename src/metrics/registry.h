// Metric families rendered in the Prometheus text format: counters and
// histograms that the process keeps, gauges read by callbacks at scrape time,
// and constant info metrics. Every member is safe from any thread;
// Counter::Inc and Histogram::Observe take no lock.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "locks/mutex.h"

namespace metrics {

class Registry;

// Bucket bounds in seconds for request durations.
inline constexpr double kDurationBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,      2.5,   5,    10,    30,   60};

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Histogram {
 public:
  // bounds: strictly increasing and finite; must outlive this object.
  explicit Histogram(std::span<const double> bounds);

  // Counts v in the first bucket whose bound is >= v (NaN: only in +Inf).
  void Observe(double v);
  // Cumulative counts, one per bound, then the +Inf bucket (the count).
  std::vector<std::uint64_t> Buckets() const;
  // Read while others observe, the sum may lag the buckets by those values.
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::span<const double> bounds_;
  // Per bound, then one above every bound; not cumulative.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

namespace detail {
struct Family;
// The series of f for values, made on first use.
template <typename Series>
Series& SeriesFor(Family& f, std::span<const std::string_view> values);
extern template Counter& SeriesFor<Counter>(Family&, std::span<const std::string_view>);
extern template Histogram& SeriesFor<Histogram>(Family&, std::span<const std::string_view>);

template <typename Series, std::size_t N>
class FamilyHandle;
}  // namespace detail

// Handles to a family with N label names. With(v1, ..., vN) returns the
// series for those label values, made on first use and kept for the
// registry's life: it takes the family's lock, so a hot path keeps the
// reference instead. A family without labels has its one series from the
// start. A handle is valid as long as its registry.
template <typename Series, std::size_t N>
class detail::FamilyHandle {
 public:
  template <typename... V>
  requires(sizeof...(V) == N &&
           (std::convertible_to<const V&, std::string_view> && ...)) Series& With(const V&... values) const {
    const std::array<std::string_view, N> list{std::string_view(values)...};
    return SeriesFor<Series>(*family_, list);
  }

 private:
  friend class metrics::Registry;
  explicit FamilyHandle(Family* f) : family_(f) {}
  Family* family_;
};

template <std::size_t N>
using CounterFamily = detail::FamilyHandle<Counter, N>;
template <std::size_t N>
using HistogramFamily = detail::FamilyHandle<Histogram, N>;

// One value of a labelled gauge: one label value per label name, in order.
struct GaugeValue {
  std::vector<std::string> label_values;
  double value = 0;
};
// Called at each scrape, possibly from several threads at once.
using GaugeReader = std::function<errors::Result<double>()>;
using GaugeSetReader = std::function<errors::Result<std::vector<GaugeValue>>()>;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each Add returns an error naming the fault, adding nothing, for a name
  // that is not a valid metric name or a label name that is not valid,
  // starts with "__" or is repeated, and for a family whose sample names
  // clash with an earlier one's (a histogram x writes x_bucket, x_sum and
  // x_count).
  template <std::size_t N>
  errors::Result<CounterFamily<N>> AddCounter(std::string_view name, std::string_view help,
                                              const std::string_view (&labels)[N]) {
    auto f = AddCounterFamily(name, help, labels);
    if (!f) return errors::Fail(f.error());
    return CounterFamily<N>(*f);
  }
  errors::Result<CounterFamily<0>> AddCounter(std::string_view name, std::string_view help) {
    auto f = AddCounterFamily(name, help, {});
    if (!f) return errors::Fail(f.error());
    return CounterFamily<0>(*f);
  }

  // bounds: strictly increasing, none NaN or -Inf; a last +Inf may be given
  // or not, the +Inf bucket is always written. The label name "le" is refused.
  template <std::size_t N>
  errors::Result<HistogramFamily<N>> AddHistogram(std::string_view name, std::string_view help,
                                                  const std::string_view (&labels)[N], std::span<const double> bounds) {
    auto f = AddHistogramFamily(name, help, labels, bounds);
    if (!f) return errors::Fail(f.error());
    return HistogramFamily<N>(*f);
  }
  errors::Result<HistogramFamily<0>> AddHistogram(std::string_view name, std::string_view help,
                                                  std::span<const double> bounds) {
    auto f = AddHistogramFamily(name, help, {}, bounds);
    if (!f) return errors::Fail(f.error());
    return HistogramFamily<0>(*f);
  }

  // A gauge whose value is read at each scrape. When the reader fails (or
  // throws, or a labelled reader gives a wrong number of label values or the
  // same label values twice), that family alone is left out of the scrape.
  errors::Status AddGauge(std::string_view name, std::string_view help, GaugeReader read);
  template <std::size_t N>
  errors::Status AddGauge(std::string_view name, std::string_view help, const std::string_view (&labels)[N],
                          GaugeSetReader read) {
    return AddGaugeFamily(name, help, labels, std::move(read));
  }

  // A gauge of constant labels and the value 1, such as a build's version.
  errors::Status AddInfo(std::string_view name, std::string_view help,
                         const std::vector<std::pair<std::string, std::string>>& labels);

  // The exposition text, to serve with kContentType (metrics/format.h):
  // families in the order they were added, each family's series ordered by
  // label values. One error per gauge family left out is appended to
  // failures when given.
  std::string Render(std::vector<errors::Error>* failures = nullptr) const;

 private:
  errors::Result<detail::Family*> AddCounterFamily(std::string_view name, std::string_view help,
                                                   std::span<const std::string_view> labels);
  errors::Result<detail::Family*> AddHistogramFamily(std::string_view name, std::string_view help,
                                                     std::span<const std::string_view> labels,
                                                     std::span<const double> bounds);
  errors::Status AddGaugeFamily(std::string_view name, std::string_view help, std::span<const std::string_view> labels,
                                GaugeSetReader read);
  errors::Result<detail::Family*> Register(std::unique_ptr<detail::Family> f);

  mutable locks::Mutex mu_;
  std::vector<std::unique_ptr<detail::Family>> families_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> sample_names_ GUARDED_BY(mu_);
};

}  // namespace metrics
