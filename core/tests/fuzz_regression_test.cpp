// Replays every input the document fuzz targets ever failed on (kept under
// fuzz/regressions/), and a few hostile inputs of the same kind, through the
// same checks the targets make.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "compiled_artifact_checks.hpp"
#include "document_checks.hpp"

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzRegressions, KeptInputsPassTheChecks) {
  const std::filesystem::path root = std::filesystem::path(GRAVELWICK_FUZZ_DIR) / "regressions";
  for (const char* kind : {"json", "cbor"}) {
    const std::filesystem::path dir = root / kind;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::vector<std::uint8_t> bytes = read_file(entry.path());
      if (std::string(kind) == "json") {
        EXPECT_TRUE(gravelwick_fuzz::check_json_document(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
            << entry.path();
      } else {
        EXPECT_TRUE(gravelwick_fuzz::check_cbor_document(bytes)) << entry.path();
      }
    }
  }
}

TEST(FuzzRegressions, HostileLengthsAndDepthsFailCleanly) {
  // Forged lengths and counts, deep nesting, all without large allocations.
  const std::vector<std::vector<std::uint8_t>> cbor_inputs = {
      {0x9b, 0, 0, 0, 1, 0, 0, 0, 0},                          // array of 2^32 elements, then the end
      {0xa1, 0x61, 'x', 0x5b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},  // bytes of 2^64-1
      {0xa1, 0x61, 'x', 0x7b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},  // text of 2^63-1
      std::vector<std::uint8_t>(100000, 0xc1),                 // tags only
      std::vector<std::uint8_t>(100000, 0x81),                 // arrays nested past the budget
      std::vector<std::uint8_t>(100000, 0xbf),                 // indefinite maps nested past the budget
  };
  for (const auto& input : cbor_inputs) EXPECT_TRUE(gravelwick_fuzz::check_cbor_document(input));
  for (const std::string& text :
       {std::string(1000000, '['), "{\"x\":" + std::string(1000000, '['), std::string(1000000, ' ') + "1e",
        "{\"model\":{\"trees\":[" + std::string(200, '[') + "]}}"}) {
    EXPECT_TRUE(gravelwick_fuzz::check_json_document(text));
  }
}

TEST(FuzzRegressions, KeptArtifactsPassTheChecks) {
  const std::filesystem::path dir = std::filesystem::path(GRAVELWICK_FUZZ_DIR) / "regressions" / "compiled";
  if (!std::filesystem::exists(dir)) return;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_TRUE(gravelwick_fuzz::check_compiled_artifact(read_file(entry.path()))) << entry.path();
  }
}

TEST(FuzzRegressions, HostileArtifactsFailCleanly) {
  auto artifact = [](std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> bytes = {'G', 'W', 'C', 'A', 1, 0, 1, 0};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  };
  const std::vector<std::uint8_t> runtime_key = {0x67, 'r', 'u', 'n', 't', 'i', 'm', 'e'};
  auto runtime = [&](std::vector<std::uint8_t> value) {
    std::vector<std::uint8_t> payload = {0xa1};
    payload.insert(payload.end(), runtime_key.begin(), runtime_key.end());
    payload.insert(payload.end(), value.begin(), value.end());
    return artifact(payload);
  };
  std::vector<std::uint8_t> nested_forests;
  for (int i = 0; i < 5000; ++i) {
    for (std::uint8_t b : {0xa1, 0x6f}) nested_forests.push_back(b);
    for (char c : std::string_view("ForestRegressor")) nested_forests.push_back(static_cast<std::uint8_t>(c));
    nested_forests.push_back(0x81);
  }
  const std::vector<std::vector<std::uint8_t>> inputs = {
      artifact({0x9b, 0, 0, 0, 1, 0, 0, 0, 0}),              // payload array of 2^32 elements, then the end
      artifact(std::vector<std::uint8_t>(100000, 0xd9)),      // tag headers cut short
      artifact(std::vector<std::uint8_t>(100000, 0x81)),      // arrays nested past the budget
      runtime(nested_forests),                                 // member runtimes nested past the budget
      runtime({0xa1, 0x6f, 'B', 'i', 'n', 'a', 'r', 'y', 'R', 'e', 'g', 'r', 'e', 's', 's', 'o', 'r', 0xa1, 0x65, 'n',
               'o', 'd', 'e', 's', 0x9b, 0x10, 0, 0, 0, 0, 0, 0, 0}),  // node list of 2^60 elements, then the end
      runtime({0xa1, 0x70, 'S', 't', 'a', 'n', 'd', 'a', 'r', 'd', 'C', 'l', 'a', 's', 's', 'i', 'f', 'i', 'e', 'r',
               0x9f, 0x5b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),  // a node list of 2^64-1 bytes
  };
  for (const auto& input : inputs) EXPECT_TRUE(gravelwick_fuzz::check_compiled_artifact(input));
}

}  // namespace
