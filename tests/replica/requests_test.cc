// The shared requests' values: what another instance wrote is taken only
// when it is a whole request under its own id.
#include "replica/requests.h"

#include <gtest/gtest.h>

#include <string>

namespace quaylock::replica {
namespace {

constexpr std::string_view kId = "3f9c1a7e52b04d18";

TEST(RequestValue, ReadBackAsWrittenAndRefusedWhenNotWhole) {
  // The revision 12 is there to show that it is not written: the value has no field for it, and
  // the request read back has 0.
  const requests::PendingRequest request{std::string(kId),       "web", "198.51.100.7", "Ann",
                                         Time{1'800'000'000, 0}, 12};
  const std::string value = requestValue(request);
  // The whole text is compared, so a change in the order of keys, the spacing or the time in whole
  // seconds shows here.
  EXPECT_EQ(value, R"({"address":"198.51.100.7","id":"3f9c1a7e52b04d18","note":"Ann",)"
                   R"("proxy":"web","time":1800000000})");
  const std::optional<requests::PendingRequest> back = parseRequestValue(value, kId);
  ASSERT_TRUE(back);
  EXPECT_EQ((std::tuple{back->id, back->proxy, back->address, back->note, back->time.seconds,
                        back->revision}),
            (std::tuple{request.id, request.proxy, request.address, request.note,
                        request.time.seconds, int64_t{0}}));
  // After the two that are no object, each value breaks one rule: time missing, time as a string,
  // another id, empty address, empty proxy, note missing. A missing note is refused even though
  // the other fields are whole.
  const char* refused[] = {
      "",
      "[]",
      R"({"address":"198.51.100.7","id":"3f9c1a7e52b04d18","note":"","proxy":"web"})",
      R"({"address":"198.51.100.7","id":"3f9c1a7e52b04d18","note":"","proxy":"web","time":"1"})",
      R"({"address":"198.51.100.7","id":"0000000000000000","note":"","proxy":"web","time":1})",
      R"({"address":"","id":"3f9c1a7e52b04d18","note":"","proxy":"web","time":1})",
      R"({"address":"198.51.100.7","id":"3f9c1a7e52b04d18","note":"","proxy":"","time":1})",
      R"({"address":"198.51.100.7","id":"3f9c1a7e52b04d18","proxy":"web","time":1})",
  };
  for (const char* v : refused) EXPECT_FALSE(parseRequestValue(v, kId)) << v;
}

}  // namespace
}  // namespace quaylock::replica
