// The five rules, tried in order; the first that applies gives the class.
#include "rendezvous/nat_classify.h"

#include "core/log.h"
#include "rendezvous/port_prediction.h"

namespace {
constexpr int SPREAD = 50;  // ports within this of each other are one group

enum class Direction { None, Rising, Falling };

// The non-zero P in index order, with their indices.
struct Run {
  int count = 0;
  uint16_t value[32];
  int index[32];
};
Run NonZero(const uint16_t* p, int n) {
  Run r;
  for (int j = 0; j < n && r.count < 32; j++)
    if (p[j] != 0) {
      r.value[r.count] = p[j];
      r.index[r.count] = j;
      r.count++;
    }
  return r;
}

// Rule 1: all non-zero P equal (g) and all non-zero S equal (h).
bool SamePort(const Run& primary, const uint16_t* s, int n, uint16_t localMediaPort, NatPrediction* out) {
  if (primary.count == 0) return false;  // nothing answered from 3478: no port to keep
  const uint16_t g = primary.value[0];
  for (int k = 1; k < primary.count; k++)
    if (primary.value[k] != g) return false;
  uint16_t h = 0;
  for (int j = 0; j < n; j++) {
    if (s[j] == 0) continue;
    if (h != 0 && s[j] != h) return false;
    h = s[j];
  }
  if (h != 0 && h != g)
    *out = {NAT_TYPE_PER_PORT, static_cast<uint16_t>(localMediaPort + 1024), 0, 1};
  else
    *out = {NAT_TYPE_CONE, g, 0, 1};
  LogCat(LOG_CAT_NOTICE, "\n predict 1 wan port = %d, port step = 0\n", out->port);
  return true;
}

// Rule 2: a strictly rising or falling run over the non-zero P.
bool StrictRun(const Run& r, const uint16_t* answers, int n, NatPrediction* out) {
  if (r.count < 2 || r.value[1] == r.value[0]) return false;
  const Direction dir = r.value[1] > r.value[0] ? Direction::Rising : Direction::Falling;
  for (int k = 2; k < r.count; k++) {
    if (dir == Direction::Rising && r.value[k] <= r.value[k - 1]) return false;
    if (dir == Direction::Falling && r.value[k] >= r.value[k - 1]) return false;
  }
  const int f = r.value[0], fi = r.index[0];
  const int l = r.value[r.count - 1], li = r.index[r.count - 1];
  if (dir == Direction::Rising) {
    int step = (l - f) / (li - fi);
    if (step == 0) step = 1;
    uint16_t port = static_cast<uint16_t>(l + (n - li) * step);
    // A port already seen is taken: the next one after every port seen.
    uint16_t largest = 0;
    bool seen = false;
    for (int e = 0; e < 3 * n; e++) {
      seen |= answers[e] == port;
      if (answers[e] > largest) largest = answers[e];
    }
    if (seen) port = static_cast<uint16_t>(largest + 1);
    *out = {NAT_TYPE_RISING, port, static_cast<uint16_t>(step), 2};
  } else {
    int step = (f - l) / (li - fi);
    if (step == 0) step = 1;
    *out = {NAT_TYPE_FALLING, static_cast<uint16_t>(l - (n - li) * step), static_cast<uint16_t>(step), 2};
  }
  LogCat(LOG_CAT_NOTICE, "\n predict 2 wan port = %d, port step = %d\n", out->port, out->step);
  return true;
}

// Rule 3: every test socket that got an answer kept its local port (vacuously true
// when none did).
bool PortKept(const uint16_t* t, int n, const uint16_t* testPorts, int testCount, NatPrediction* out) {
  for (int i = 0; i < n; i++) {
    if (t[i] == 0) continue;
    if (i >= testCount || t[i] != testPorts[i]) return false;
  }
  *out = {NAT_TYPE_KEEPS_PORT, 0, 0, 3};
  LogCat(LOG_CAT_NOTICE, "\n predict 3 wan port = ???, port step = 0\n");
  return true;
}

// Rule 4: a run in which equal neighbours continue it.
bool LooseRun(const Run& r, NatPrediction* out) {
  if (r.count < 2) return false;
  Direction dir = Direction::None;
  for (int k = 1; k < r.count; k++) {
    const uint16_t prev = r.value[k - 1], v = r.value[k];
    if (v == prev) continue;
    const Direction d = v > prev ? Direction::Rising : Direction::Falling;
    if (dir == Direction::None) dir = d;
    if (d != dir) return false;
  }
  if (dir == Direction::None) return false;
  const uint16_t last = r.value[r.count - 1];
  *out = {dir == Direction::Rising ? NAT_TYPE_RISING : NAT_TYPE_FALLING, last, 1, 4};
  LogCat(LOG_CAT_NOTICE, "\n predict 4 wan port = %d, port step = 1\n", out->port);
  return true;
}

// Rule 5: one group within 50 ports, or two groups further apart.
NatPrediction Spread(const Run& r) {
  if (r.count == 0) {
    LogCat(LOG_CAT_NOTICE, "\n predict 6 wan port = %d, port step = 1\n", 0);
    return {NAT_TYPE_NO_PATTERN, 0, 1, 5};
  }
  int lo = r.value[0], hi = r.value[0];
  for (int k = 1; k < r.count; k++) {
    if (r.value[k] < lo) lo = r.value[k];
    if (r.value[k] > hi) hi = r.value[k];
  }
  if (hi <= lo + SPREAD) {
    const NatPrediction p = {NAT_TYPE_NO_PATTERN, r.value[r.count - 1], 1, 5};
    LogCat(LOG_CAT_NOTICE, "\n predict 6 wan port = %d, port step = 1\n", p.port);
    return p;
  }
  int lowSum = 0, lowCount = 0, highSum = 0, highCount = 0;
  for (int k = 0; k < r.count; k++) {
    const int v = r.value[k];
    if (v - lo < hi - v) {
      lowSum += v - lo;
      lowCount++;
    } else {
      highSum += hi - v;
      highCount++;
    }
  }
  if (lowCount) lo += lowSum / lowCount;
  if (highCount) hi -= highSum / highCount;
  const int port = lo < hi ? lo : hi;
  const int step = lo < hi ? hi - lo : lo - hi;
  const NatPrediction p = {NAT_TYPE_TWO_GROUPS, static_cast<uint16_t>(port), static_cast<uint16_t>(step), 5};
  LogCat(LOG_CAT_NOTICE, "\n predict 5 wan port = %d, port step = %d\n", p.port, p.step);
  return p;
}
}  // namespace

NatPrediction classify_nat_ports(int n, const uint16_t* answers, const uint16_t* testPorts, int testCount,
                                 uint16_t localMediaPort) {
  const uint16_t* s = answers + n;
  const uint16_t* t = answers + 2 * n;
  const Run primary = NonZero(answers, n);
  NatPrediction p{};
  if (SamePort(primary, s, n, localMediaPort, &p)) return p;
  if (StrictRun(primary, answers, n, &p)) return p;
  if (PortKept(t, n, testPorts, testCount, &p)) return p;
  if (LooseRun(primary, &p)) return p;
  // All non-zero P equal while the S disagree, and a test socket's port changed: no
  // rule above finds a pattern. Such a NAT gets class 0 (no usable pattern), so the
  // port stays unpredicted; the spread rule gives exactly that, as the P lie within
  // 50 ports of each other.
  return Spread(primary);
}
