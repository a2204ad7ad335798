// Prints the hash of a fixed path, in hexadecimal: the path-hash test runs it twice and expects
// two different values, since the seed is drawn once per process.
#include <cstdio>

#include "teglo/op/clip/clip.h"

int main() {
  teglo::op::Ops ops;
  teglo::op::clip::Path p;
  p.Begin(ops);
  p.MoveTo({1, 2});
  p.LineTo({30, 4});
  p.QuadTo({5, 60}, {7, 8});
  teglo::op::clip::PathSpec spec = p.End();
  std::printf("%016llx\n", static_cast<unsigned long long>(spec.hash));
  return 0;
}
