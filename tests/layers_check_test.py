#!/usr/bin/python3
"""Cases of tests/layers_check.py's rules, each a planted file and the fault it must give (or none): an
include that runs up, a system header outside platform/, a library outside the folders allowed it. Names
each case that goes wrong and exits with 1; exits with 0 when every case gives what it should."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import layers_check  # noqa: E402

# (file, its text, a text the one fault must contain; None: no fault)
CASES = [
    # System headers: only platform/ and tests/ include them.
    ("cards/card_core.cpp", "#include <unistd.h>\n",
     "cards/card_core.cpp:1: includes <unistd.h>, a system header"),
    ("sim/sim_producer.cpp", "// threads\n#include <pthread.h>\n",
     "sim/sim_producer.cpp:2: includes <pthread.h>"),
    ("storage/file_syncer.cpp", "#  include <sys/stat.h>\n", "includes <sys/stat.h>"),
    ("app/ZarnoFrameGrabber.cpp", "#include <windows.h>\n", "includes <windows.h>"),
    ("base/folders.cpp", "#include <errno.h>\n", "includes <errno.h>: the C++ form is <cerrno>"),
    ("app/run.cpp", "#include <signal.h>\n", "includes <signal.h>, a system header"),
    ("app/run.cpp", "#include <csignal>\n", "includes <csignal>"),
    ("tools/zfg_verify.cpp", "#include <fcntl.h>\n", "tools/ may include only"),
    ("platform/posix/thread.cpp", "#include <pthread.h>\n#include <sys/resource.h>\n", None),
    ("platform/win32/thread.cpp", "#include <windows.h>\n", None),
    ("tests/platform/file_test.cpp", "#include <unistd.h>\n#include \"app/parameters.h\"\n", None),
    # The C++ standard library and the compiler's intrinsics: every folder.
    ("cards/call_watch.cpp", "#include <cerrno>\n#include <thread>\n#include <cstdint>\n", None),
    ("storage/pixel_encoding.cpp", "#include <immintrin.h>\n", None),
    # Libraries: only the folders allowed them.
    ("monitor/http_server.cpp", "#include <boost/beast/http.hpp>\n", None),
    ("tools/fits_scan.cpp", "#include <fitsio.h>\n#include <nlohmann/json.hpp>\n#include <png.h>\n", None),
    ("bench/bench_fits.cpp", "#include <benchmark/benchmark.h>\n#include <fitsio.h>\n", None),
    ("app/run_summary.cpp", "#include <nlohmann/json.hpp>\n", "includes <nlohmann/json.hpp>"),
    ("storage/fits_file_buffer.cpp", "#include <fitsio.h>\n", "includes <fitsio.h>"),
    ("acquisition/frame_grabber.cpp", "#include <boost/asio/io_context.hpp>\n", "includes <boost/asio"),
    # Project headers run downward.
    ("cards/card_core.cpp", "#include \"platform/thread.h\"\n#include \"base/tev_error.h\"\n", None),
    ("cards/card_core.cpp", "#include \"sim/sim_driver.h\"\n", None),
    ("cards/card_core.cpp", "#include \"storage/file_syncer.h\"\n",
     "includes storage/file_syncer.h (layer 3)"),
    ("platform/thread.cpp", "#include \"base/tev_error.h\"\n",
     "platform/ (layer 0) may include only platform/"),
    ("app/main.cpp", "#include \"tests/support/wait.h\"\n", "includes tests/support/wait.h (no layer)"),
    ("cards/card_core.cpp", "#include \"card_core.h\"\n", None),
    ("docs/example.cpp", "int x;\n", "folder docs/ is in no layer"),
    # Not includes: a comment and a string.
    ("cards/card_core.cpp", "// #include <unistd.h>\nconst char* s = \"#include <unistd.h>\";\n", None),
]


def main():
    wrong = []
    for name, text, expected in CASES:
        faults = layers_check.faults_in(name, text)
        if expected is None and faults:
            wrong.append(f"{name} {text!r}: expected no fault, got {faults}")
        elif expected is not None and (len(faults) != 1 or expected not in faults[0]):
            wrong.append(f"{name} {text!r}: expected one fault with '{expected}', got {faults}")
    for line in wrong:
        print(line)
    if wrong:
        print(f"{len(wrong)} of {len(CASES)} cases of tests/layers_check.py went wrong")
        return 1
    print(f"{len(CASES)} cases of tests/layers_check.py, each as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
