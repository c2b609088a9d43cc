// The NAT classifier: one table of mapped-port patterns and the class, port and step
// each one gives, with the rule that decided.
#include <gtest/gtest.h>

#include <vector>

#include "rendezvous/nat_classify.h"
#include "rendezvous/port_prediction.h"

namespace {

// Only the per-port row uses this value: it expects the media port plus 1024, here 5000 + 1024 =
// 6024.
constexpr uint16_t kMediaPort = 5000;
// Local ports of the test sockets. T(i) counts as kept when it equals entry i, which is why kKept
// repeats the first four values.
const uint16_t kTestPorts[7] = {20000, 20002, 20004, 20006, 20008, 20010, 20012};
const std::vector<uint16_t> kKept = {20000, 20002, 20004, 20006};  // T(i) = the local port
const std::vector<uint16_t> kMoved = {31000, 31001, 31002, 31003};  // T(i) changed by the NAT
const std::vector<uint16_t> kNone = {0, 0, 0, 0};

struct Case {
  const char* name;
  // A 0 in any of these means that no answer came. s must be as long as p, and t must hold at
  // least n entries because the test copies n of them without checking.
  std::vector<uint16_t> p, s, t;  // n = p.size(); t is cut to n
  int8_t natClass;
  uint16_t port, step;
  int rule;
};

// Worked rows: 1000, 1002, 1004 rises by 2, so 1006 is next. If 1006 was already seen, the result
// is one above the largest answer: with kMoved cut to three ports that is 31002 + 1 = 31003. Two
// groups average to 3005 and 9010, giving port 3005 and step 6005.
const Case kCases[] = {
    // Rule 1.
    {"the same port everywhere: cone", {4000, 4000, 4000}, {4000, 4000, 4000}, kMoved, NAT_TYPE_CONE, 4000, 0, 1},
    {"one port towards 3478, another towards 3479", {4000, 4000, 4000}, {4100, 4100, 4100}, kMoved,
     NAT_TYPE_PER_PORT, kMediaPort + 1024, 0, 1},
    {"missing answers are skipped by the same-port rule", {0, 4000, 4000}, {4000, 0, 0}, kMoved, NAT_TYPE_CONE,
     4000, 0, 1},
    {"no 3479 answer at all: cone", {4000, 4000, 4000}, {0, 0, 0}, kMoved, NAT_TYPE_CONE, 4000, 0, 1},
    // Rule 2.
    {"a strictly rising run", {1000, 1002, 1004}, {1001, 1003, 1005}, kMoved, NAT_TYPE_RISING, 1006, 2, 2},
    {"a rising run whose next port was already seen", {1000, 1002, 1004}, {1006, 1007, 1008}, kNone,
     NAT_TYPE_RISING, 1009, 2, 2},
    {"... the largest of all answers, test sockets' too", {1000, 1002, 1004}, {1006, 0, 0}, kMoved,
     NAT_TYPE_RISING, 31003, 2, 2},
    {"a rising run of step below one keeps step 1", {1000, 0, 0, 1001}, {0, 0, 0, 0}, kMoved, NAT_TYPE_RISING,
     1002, 1, 2},
    {"a strictly falling run", {9000, 8990, 8980}, {0, 0, 0}, kMoved, NAT_TYPE_FALLING, 8970, 10, 2},
    {"a falling run ending early predicts from its last answer", {9000, 8990, 0}, {0, 0, 0}, kMoved,
     NAT_TYPE_FALLING, 8970, 10, 2},
    // Rule 3.
    {"every test socket kept its port", {1000, 1000, 1002}, {0, 0, 0}, kKept, NAT_TYPE_KEEPS_PORT, 0, 0, 3},
    {"no test socket answered and no run", {1000, 1000, 1002}, {0, 0, 0}, kNone, NAT_TYPE_KEEPS_PORT, 0, 0, 3},
    // Rule 4.
    {"an equal pair, then a rise", {1000, 1000, 1002}, {0, 0, 0}, kMoved, NAT_TYPE_RISING, 1002, 1, 4},
    {"a fall, then an equal pair", {1010, 1000, 1000}, {0, 0, 0}, kMoved, NAT_TYPE_FALLING, 1000, 1, 4},
    // Rule 5.
    {"scattered within 50 ports", {5000, 5030, 5010}, {0, 0, 0}, kMoved, NAT_TYPE_NO_PATTERN, 5010, 1, 5},
    {"two groups far apart", {3000, 9000, 3010, 9020}, {0, 0, 0, 0}, kMoved, NAT_TYPE_TWO_GROUPS, 3005, 6005, 5},
    {"equal P, disagreeing S, a moved test port: class 0", {4000, 4000, 4000}, {4100, 4200, 4100}, kMoved,
     NAT_TYPE_NO_PATTERN, 4000, 1, 5},
    {"no P at all", {0, 0, 0}, {4100, 4200, 4100}, kMoved, NAT_TYPE_NO_PATTERN, 0, 1, 5},
};

TEST(NatClassifier, TableOfPatterns) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.p.size());
    // The classifier takes one flat array: n P answers, then n S answers, then n T answers.
    std::vector<uint16_t> answers(c.p);
    answers.insert(answers.end(), c.s.begin(), c.s.end());
    answers.insert(answers.end(), c.t.begin(), c.t.begin() + n);
    // Fails when a row's s differs in length from its p, which would shift T inside the array. A
    // failure here ends the whole test, so later rows do not run.
    ASSERT_EQ(answers.size(), static_cast<size_t>(3 * n));
    const NatPrediction got = classify_nat_ports(n, answers.data(), kTestPorts, 7, kMediaPort);
    EXPECT_EQ(got.natClass, c.natClass);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.step, c.step);
    // Checking the rule as well catches a row that gets the right class for the wrong reason.
    EXPECT_EQ(got.rule, c.rule);
  }
}

}  // namespace
