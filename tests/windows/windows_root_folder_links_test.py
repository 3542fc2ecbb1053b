"""Links in the root folder of the .exe under wine: wine shows a Unix symbolic link to a file as the file
itself and opens its target even when asked for the link, so deleting it would delete the file it leads to
outside the folder. The program names such a link (and a link to a folder, which wine will not remove as a
link) before its question, whatever is typed, and deletes nothing; the files the links lead to stay."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
SIM = "cards=1 width=64 height=32 rate=1000000"
failures = []

with tempfile.TemporaryDirectory() as work:
    outside = os.path.join(work, "outside")
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(outside, "inner"))
    os.makedirs(root)
    with open(os.path.join(outside, "precious"), "w") as f:
        f.write("years of work")
    with open(os.path.join(outside, "inner", "also"), "w") as f:
        f.write("more")
    with open(os.path.join(root, "old.fits"), "w") as f:
        f.write("data")
    os.symlink("../outside/precious", os.path.join(root, "file-link"))
    os.symlink("../outside/inner", os.path.join(root, "folder-link"))
    code, out, err = program_run.run_to_end(PROGRAM, ["RootFolder=root"], SIM, work, stdin_bytes=b"yy", timeout=120)
    expected = ["  file-link is a link that this system shows as the file it leads to (wine)",
                "  folder-link is a link to a folder that this system cannot remove as a link (wine)",
                "cannot be emptied; nothing is touched"]
    for text in expected:
        if text not in out:
            failures.append(f"{text!r} missing:\n{out[-1200:]}")
    if "OK to replace existing folder" in out or not program_run.ERROR.search(out):
        failures.append(f"not refused before the question:\n{out[-1200:]}")
    if sorted(os.listdir(root)) != ["file-link", "folder-link", "old.fits"]:
        failures.append(f"the root folder changed: {sorted(os.listdir(root))}")
    for path, text in ((os.path.join(outside, "precious"), "years of work"),
                       (os.path.join(outside, "inner", "also"), "more")):
        if not os.path.exists(path) or open(path).read() != text:
            failures.append(f"{path} was deleted or changed through a link")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("links to files and folders outside the root folder are named and never deleted through")
