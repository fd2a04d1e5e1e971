// A strict reader of the Prometheus text exposition format 0.0.4, for tests:
// besides what a scraper cannot parse, it refuses what it would misread
// (duplicate series, histograms that do not add up, families split apart or
// typed after their samples). Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace testutil {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;  // unescaped
  double value = 0;
};

struct PromText {
  std::map<std::string, std::string> types;  // family name to its TYPE
  std::map<std::string, std::string> help;   // unescaped
  std::vector<PromSample> samples;           // in the text's order

  // The sample with this name and exactly these labels; nullptr when none.
  const PromSample* Find(std::string_view name, const std::map<std::string, std::string>& labels = {}) const;
};

// The parsed text, or an error starting "line N: " that names the defect.
// When the text has TYPE lines, every sample must follow its family's.
errors::Result<PromText> ParsePrometheusText(std::string_view text);

}  // namespace testutil
