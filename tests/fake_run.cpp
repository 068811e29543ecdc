// nneval's run sequence against the recording fake, misbehaving as asked, so
// that a fence hit, which ends the process, can be watched from outside:
//   fake_run MISBEHAVIOUR OUTPUTS
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "driver/driver.h"
#include "fake_engine.h"

int main(int argc, char** argv) {
  const struct {
    const char* name;
    FakeMisbehaviour misbehaviour;
  } kinds[] = {{"none", FakeMisbehaviour::none},
               {"write-past-res", FakeMisbehaviour::writePastRes},
               {"write-past-jv", FakeMisbehaviour::writePastJv},
               {"write-before-res", FakeMisbehaviour::writeBeforeRes},
               {"read-past-data", FakeMisbehaviour::readPastData},
               {"read-past-specs", FakeMisbehaviour::readPastSpecs},
               {"read-past-v0", FakeMisbehaviour::readPastV0},
               {"read-past-d_v0", FakeMisbehaviour::readPastDv0},
               {"read-past-res", FakeMisbehaviour::readPastRes},
               {"read-past-jv", FakeMisbehaviour::readPastJv},
               {"write-fill-after-res", FakeMisbehaviour::writeFillAfterRes},
               {"write-fence-after-res", FakeMisbehaviour::writeFenceAfterRes},
               {"write-fence-before-res", FakeMisbehaviour::writeFenceBeforeRes},
               {"write-null", FakeMisbehaviour::writeNull},
               {"kill-segv", FakeMisbehaviour::killSegv}};
  if (argc != 3) return 2;
  for (const auto& kind : kinds) {
    if (std::strcmp(argv[1], kind.name) == 0) {
#ifndef _WIN32
      // An ordinary crash is expected of some cases: no core file from a test.
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
#endif
      fakeEngineReset(std::atoi(argv[2]), "", kind.misbehaviour);
      return runProgram();
    }
  }
  return 2;
}
