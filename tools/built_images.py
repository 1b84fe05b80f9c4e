"""The boot images a target build made, for the tests that read them: every
image records its file in images/<name>/image.path beside its ELF."""
import glob
import os
import subprocess


def nm(elf, types=None):
    """Symbol name -> value; only the given nm type letters when set."""
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    return {p[2]: int(p[0], 16) for p in (line.split() for line in out.splitlines())
            if len(p) == 3 and (types is None or p[1] in types)}


def images(target_dirs):
    """(image file, its ELF) for every image under the target build directories."""
    found = []
    for d in target_dirs:
        for path in sorted(glob.glob(os.path.join(d, "images", "*", "image.path"))):
            elf = os.path.join(os.path.dirname(path), "image.elf")
            with open(path) as f:
                img = f.read().strip()
            if os.path.exists(img) and os.path.exists(elf):
                found.append((img, elf))
    return found


def elf_of(image):
    """The ELF of a built image file, or None."""
    for path in glob.glob(os.path.join(os.path.dirname(os.path.abspath(image)), "*", "image.path")):
        with open(path) as f:
            if os.path.abspath(f.read().strip()) == os.path.abspath(image):
                return os.path.join(os.path.dirname(path), "image.elf")
    return None


def each_image(test, cases, types=None):
    """For a unittest case: (file bytes, symbols, ELF) of every image, each in its own subTest."""
    test.assertTrue(cases, "no built images found")
    for img, elf in cases:
        with open(img, "rb") as f:
            data = f.read()
        with test.subTest(image=img):
            yield data, nm(elf, types), elf
