/*
 * Checks, case by case, that to_string gives the user-facing text and debug_string the structured
 * text for each listed ExchangeError alternative.
 */
#include "mirel/exchange/error.hpp"

#include <gtest/gtest.h>

namespace mirel::exchange {
namespace {

TEST(ExchangeError, DisplayAndDebugTexts) {
  struct Case {
    ExchangeError error;
    std::string display;
    std::string debug;
  };
  // Address shows hex in the display text but decimal in the debug text, so 0x3ffff reads 262143;
  // Schedule's debug text quotes its field, and fieldless alternatives print their bare name.
  const Case cases[] = {
      {{ExchangeError::Tile{1472}}, "logical tile 1472 is out of range", "Tile(1472)"},
      {{ExchangeError::DuplicateTile{}}, "exchange endpoints must be distinct", "DuplicateTile"},
      {{ExchangeError::Count{0}}, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {{ExchangeError::ReceiverSet{}}, "invalid multicast receiver set", "ReceiverSet"},
      {{ExchangeError::Schedule{"receiver delay"}},
       "exchange schedule is not encodable: receiver delay",
       "Schedule(\"receiver delay\")"},
      {{ExchangeError::Address{0x3ffff}},
       "tile address 0x3ffff is not encodable",
       "Address(262143)"},
      {{ExchangeError::HostPacket{}},
       "host exchange address or length is not encodable",
       "HostPacket"},
      {{ExchangeError::SharedPhysicalTile{1, 3, 66}},
       "logical tiles 1 and 3 both map to physical tile 66: map every logical tile to its own "
       "physical tile",
       "SharedPhysicalTile(1, 3, 66)"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so every mismatching case is reported in one run.
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

}  // namespace
}  // namespace mirel::exchange
