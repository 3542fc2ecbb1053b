"""The card library at run time, through the whole program without a terminal:
- no PCIDASK_SIM: the program loads the vendor's library by its bare name (the shared simulator stands in
  for it and reads PCIDASK_SIM_LIBRARY); a short run stores valid files of the cameras that library
  simulates;
- that library missing, or lacking one function: one line naming the library (and the missing function) and
  how to run on simulated cards, then the error report and the exit prompt, exit code 0, nothing deleted;
- PCIDASK_SIM set while the library is present: the built-in simulator is used;
- on Linux, a library compiled from the vendor's own declarations (8-byte U32, int-sized BOOLEAN; it writes
  every out-parameter at that width and checks the values passed at it): a short run stores valid files,
  also in the AddressSanitizer build, where a write past the program's variables ends the run.
On Linux the library is libpci_dask.so, found through LD_LIBRARY_PATH. With ZFG_EMULATOR set (the Windows
.exe under wine) it is PCI-Dask64.dll, copied beside a copy of the .exe, where LoadLibraryA looks first; the
runs are then stopped with ESC on standard input instead of SIGINT.

Usage: card_library_test.py PROGRAM SIM_LIBRARY INCOMPLETE_LIBRARY [VENDOR_STYLE_LIBRARY]"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import program_run  # noqa: E402

PROGRAM, SIM_LIBRARY, INCOMPLETE_LIBRARY = sys.argv[1:4]
VENDOR_STYLE_LIBRARY = sys.argv[4] if len(sys.argv) > 4 else None
CHECK_SERIES = os.path.join(os.path.dirname(__file__), "..", "support", "fits_check.py")
WINDOWS = bool(program_run.EMULATOR)
NAME = "PCI-Dask64.dll" if WINDOWS else "libpci_dask.so"
# The library's cameras carry CCD numbers 7 and 8, the built-in simulator's 3 and 4: the files tell which
# one delivered the data.
CAMERA = "rate=2000000 width=256 height=256 pattern=ramp"
LIBRARY_SETTINGS = {"PCIDASK_SIM_LIBRARY": "cards=1 ccd=7 " + CAMERA}
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def library_folder(work, target):
    """Where the vendor's name leads to `target` (to nothing when target is None): the program to run and
    its extra environment."""
    folder = os.path.join(work, "lib")
    os.mkdir(folder)
    if WINDOWS:
        program = shutil.copy(PROGRAM, folder)
        if target is not None:
            shutil.copy(target, os.path.join(folder, NAME))
        return program, {}
    if target is not None:
        os.symlink(target, os.path.join(folder, NAME))
    return PROGRAM, {"LD_LIBRARY_PATH": folder}


def short_run(label, work, sim, target, ccds, library_line):
    root = os.path.join(work, "out")
    program, extra_env = library_folder(work, target)
    arguments = [f"RootFolder={root}", "FramesPerFile=5"]
    extra_env.update(LIBRARY_SETTINGS)
    if WINDOWS:
        process = program_run.start(program, arguments, sim, work, stdin=subprocess.PIPE, extra_env=extra_env)
        code, out, err = program_run.stop_with_keys(process, program_run.files_done(root, 1, len(ccds)))
    else:
        process = program_run.start(program, arguments, sim, work, extra_env=extra_env)
        code, out, err = program_run.stop_with_signal(process, program_run.files_done(root, 1, len(ccds)))
    check(code == 0, f"{label}: exit code {code}")
    check(f"CardLibrary      = {library_line}\n" in out, f"{label}: settings printout:\n{out[-1500:]}")
    check("CardCount        = 1\n" in out, f"{label}: card count")
    check(not program_run.ERROR.search(out) and out.endswith(program_run.EXIT_PROMPT), f"{label}: {out[-600:]}")
    check("AddressSanitizer" not in err and "runtime error" not in err, f"{label}: sanitizer report:\n{err[-2000:]}")
    # The sample count at the clear (with high bits from the vendor-declared library) places the end.
    check("does not match the buffers received" not in out, f"{label}: the end of the run was dropped")
    status = program_run.final_status(out)
    for thread, ccd in enumerate(ccds):
        check(status.get((0, thread), {}).get("CCDNumber") == ccd, f"{label}: thread {thread} status {status}")
        files = glob.glob(os.path.join(root, f"Image_0_{thread}_{ccd:02d}_*.fits"))
        check(len(files) >= 1, f"{label}: no files of CCD {ccd}: {os.listdir(root) if os.path.isdir(root) else []}")
    if os.path.isdir(root):
        series = subprocess.run([sys.executable, CHECK_SERIES, "folder", root], capture_output=True, text=True)
        check(series.returncode == 0, f"{label}: bad files:\n{series.stdout[-1500:]}")


def refused(label, work, target, expected):
    root = os.path.join(work, "out")
    os.mkdir(root)
    with open(os.path.join(root, "keep.fits"), "w") as f:
        f.write("data")
    program, extra_env = library_folder(work, target)
    code, out, err = program_run.run_to_end(program, [f"RootFolder={root}"], None, work, timeout=120,
                                            extra_env=extra_env)
    check(code == 0, f"{label}: exit code {code}")
    lines = [line for line in out.splitlines() if line.startswith(f"Card library {NAME}")]
    check(len(lines) == 1 and expected in lines[0] and "PCIDASK_SIM to default" in lines[0],
          f"{label}: output:\n{out[-1500:]}")
    check(len(program_run.ERROR.findall(out)) == 1, f"{label}: one error report expected")
    check(out.endswith(program_run.EXIT_PROMPT), f"{label}: no exit prompt at the end")
    check("OK to replace" not in out and "Frame grabber" not in out, f"{label}: went on after the refusal")
    check(os.listdir(root) == ["keep.fits"], f"{label}: the root folder was touched")


with tempfile.TemporaryDirectory() as work:
    short_run("vendor library", work, None, SIM_LIBRARY, (7, 8), NAME)
if VENDOR_STYLE_LIBRARY is not None:
    with tempfile.TemporaryDirectory() as work:
        short_run("vendor-declared library", work, None, VENDOR_STYLE_LIBRARY, (7, 8), NAME)
with tempfile.TemporaryDirectory() as work:
    short_run("PCIDASK_SIM beside a library", work, "ccd=3 " + CAMERA, SIM_LIBRARY, (3, 4), "simulated cards")
with tempfile.TemporaryDirectory() as work:
    refused("library missing", work, None, "not loaded")
with tempfile.TemporaryDirectory() as work:
    refused("library lacking a function", work, INCOMPLETE_LIBRARY, "has no function DI_ContStatus")

# The program itself defines none of the 14 functions under their C names, so nothing it holds can stand in
# for the loaded library's functions; the shared simulator exports those (the DLL exactly those, undecorated:
# x64 Windows has one calling convention, so the names carry no @size or leading underscore).
FUNCTIONS = {"Register_Card", "Release_Card", "GetBaseAddr", "DI_7300B_Config", "DI_InitialMemoryAllocated",
             "DO_WritePort", "DO_WriteLine", "DI_AsyncDblBufferOverrun", "DI_ContMultiBufferSetup",
             "DI_ContMultiBufferStart", "DI_ContStatus", "DI_AsyncMultiBufferNextReady",
             "DI_AsyncMultiBuffersHandled", "DI_AsyncClear"}
TOOLS = "x86_64-w64-mingw32-" if WINDOWS else ""


def symbols(path, *options):
    run = subprocess.run([TOOLS + "nm", *options, path], capture_output=True, text=True)
    check(run.returncode == 0, f"nm {path}: {run.stderr.strip()}")
    return {line.split()[-1] for line in run.stdout.splitlines() if line.strip()}


def dll_exports(path):
    """The export table of a DLL (objdump -p: its [Ordinal/Name Pointer] Table); None for another format."""
    dump = subprocess.run([TOOLS + "objdump", "-p", path], capture_output=True, text=True).stdout
    if "file format pei-x86-64" not in dump:
        return None
    table = dump.split("[Ordinal/Name Pointer] Table", 1)[1] if "[Ordinal/Name Pointer] Table" in dump else ""
    names = set()
    for line in table.splitlines()[1:]:
        if not line.strip():
            break
        names.add(line.split("]", 1)[1].strip())
    return names


check(not FUNCTIONS & symbols(PROGRAM), f"the program defines {FUNCTIONS & symbols(PROGRAM)}")
if WINDOWS:
    exported = dll_exports(SIM_LIBRARY)
    check(exported == FUNCTIONS, f"the simulator DLL (x64) exports {exported}, expected exactly {FUNCTIONS}")
else:
    exported = {s for s in symbols(SIM_LIBRARY, "-D", "--defined-only") if not s.startswith("_Z")}
    check(FUNCTIONS <= exported, f"the shared simulator lacks {FUNCTIONS - exported}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("card library loading as expected")
