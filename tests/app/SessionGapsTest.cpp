// A lost broker session: the devices heard before it, and the frames each
// lacks once its next uplink comes.
#include "QVR.LoRa.LinkStats.h"
#include "QVR.LoRa.SessionGaps.h"

#include <gtest/gtest.h>

namespace
{

TLoRaDateTime At(std::int64_t AMillis)
{
  return TLoRaDateTime(std::chrono::milliseconds(AMillis));
}

TLoRaLinkUplink Uplink(const std::string& ADevEUI, std::uint32_t ACounter)
{
  TLoRaLinkUplink Result;
  Result.DevEUI = ADevEUI;
  Result.Counter = ACounter;
  return Result;
}

const std::string A = "00aa11bb22cc3301";
const std::string B = "00aa11bb22cc3302";

TEST(SessionGapsTest, TheNextUplinkOfEachDeviceTellsItsMissingFrames)
{
  struct TCase
  {
    const char* Name;
    std::uint32_t Before;
    std::vector<std::uint32_t> After; // the first settles, the others must not
    // Empty means the number cannot be told, which is not the same as 0 for no loss.
    std::optional<std::uint32_t> Missing;
    std::string Text;
  };
  // Counters run modulo 65536 and the missing count is the step minus one: from 65534 to 2 is a
  // step of 4, so 65535, 0 and 1 are missing.
  const TCase Cases[] = {
      {"frames missing", 102, {106, 107}, 3, "frames 103-105 missing (3)"},
      {"one frame", 6, {8}, 1, "frame 7 missing"},
      {"none", 9, {10}, 0, "no frame missing"},
      {"across the wrap", 65534, {2}, 3, "frames 65535-1 missing (3)"},
      // A redelivery of the frame before the gap tells nothing yet.
      {"the last frame again first", 40, {40, 42}, 1, "frame 41 missing"},
      {"a reset", 500, {3}, std::nullopt, "counter fell back from 500 to 3: missing frames unknown"},
      {"a counter wider than 16 bits", 65535, {65536 + 3}, 3, "frames 0-2 missing (3)"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLoRaLinkStats Stats;
    Stats.Add(Uplink(A, Case.Before), At(1000));
    TLoRaSessionGaps Gaps;
    const TLoRaSessionGap& Gap = Gaps.Open(At(2000), At(9000), Stats);
    EXPECT_EQ(Gap.From, At(2000));
    EXPECT_EQ(Gap.To, At(9000));
    ASSERT_EQ(Gap.Devices.size(), 1u);
    EXPECT_EQ(TLoRaSessionGaps::MissingText(Gap.Devices[0]), "not heard since");
    EXPECT_TRUE(Gaps.Pending());

    std::optional<TLoRaGapSettled> Settled;
    // Keeps the first result Settle gives and demands none afterwards. In the redelivery case 40
    // gives nothing and 42 settles, so the loop cannot simply take the first counter.
    for (std::uint32_t Counter : Case.After)
      if (!Settled)
        Settled = Gaps.Settle(A, Counter);
      else
        EXPECT_FALSE(Gaps.Settle(A, Counter)) << "settled twice";
    ASSERT_TRUE(Settled);
    // The result points at the gap stored in Gaps, not at a copy.
    EXPECT_EQ(Settled->Gap, &Gaps.Gaps().front());
    EXPECT_EQ(Settled->Device->DevEUI, A);
    // Counters are expected as their low 16 bits: 65539 counts as 3 and follows 65535 with 0, 1
    // and 2 missing.
    EXPECT_EQ(Settled->Device->LastBefore, Case.Before & 0xffffU);
    EXPECT_EQ(Settled->Device->Missing, Case.Missing);
    EXPECT_EQ(TLoRaSessionGaps::MissingText(*Settled->Device), Case.Text);
    EXPECT_FALSE(Gaps.Pending());
  }
}

TEST(SessionGapsTest, ADeviceStaysWithTheFirstGapUntilItIsHeard)
{
  TLoRaLinkStats Stats;
  TLoRaSessionGaps Gaps;
  // Nothing heard yet: nothing to wait for.
  EXPECT_TRUE(Gaps.Open(At(0), At(10), Stats).Devices.empty());
  EXPECT_FALSE(Gaps.Pending());
  EXPECT_FALSE(Gaps.Settle(A, 1));

  Stats.Add(Uplink(A, 10), At(100));
  Stats.Add(Uplink(B, 20), At(110));
  // This is the second entry of Gaps(): the first, opened without devices, was stored too and has
  // index 0.
  Gaps.Open(At(200), At(300), Stats);
  // B is heard again between the two losses; A only after both.
  Stats.Add(Uplink(B, 22), At(400));
  const std::optional<TLoRaGapSettled> SettledB = Gaps.Settle(B, 22);
  ASSERT_TRUE(SettledB);
  EXPECT_EQ(SettledB->Gap, &Gaps.Gaps()[1]);
  EXPECT_EQ(SettledB->Device->Missing, 1u);

  const TLoRaSessionGap& Second = Gaps.Open(At(500), At(600), Stats);
  ASSERT_EQ(Second.Devices.size(), 1u);
  // A is still waiting in the earlier gap and is not entered again; B was settled, so it is, with
  // 22 as its last counter.
  EXPECT_EQ(Second.Devices[0].DevEUI, B);
  EXPECT_EQ(Second.Devices[0].LastBefore, 22u);

  const std::optional<TLoRaGapSettled> SettledA = Gaps.Settle(A, 15);
  ASSERT_TRUE(SettledA);
  EXPECT_EQ(SettledA->Gap, &Gaps.Gaps()[1]) << "the first gap A missed";
  // From 10 to 15 leaves 11 to 14, counted across both losses because A was silent through them.
  EXPECT_EQ(SettledA->Device->Missing, 4u) << "frames of both gaps";
  EXPECT_TRUE(Gaps.Pending()) << "B waits for the second";
  EXPECT_EQ(Gaps.Gaps()[2].Devices[0].FirstAfter, std::nullopt);
}

} // namespace
