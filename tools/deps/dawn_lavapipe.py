#!/usr/bin/env python3
"""Lets Dawn's Vulkan back end accept bookworm's lavapipe (Mesa 22.3).

That lavapipe lacks shaderSampledImageArrayDynamicIndexing and shaderStorageImageArrayDynamicIndexing. Dawn
requires both by default although only an experimental feature (binding arrays) uses them; this makes the two
optional: the physical-device check no longer refuses a device without them, and the device enables them only
where they are supported. Safe to run twice.
"""
import pathlib
import sys

FEATURES = ("shaderSampledImageArrayDynamicIndexing", "shaderStorageImageArrayDynamicIndexing")


def patch(path: pathlib.Path, edits) -> None:
    text = path.read_text()
    for old, new in edits:
        if new in text and old not in text:
            continue  # already applied
        if text.count(old) != 1:
            sys.exit(f"dawn_lavapipe: cannot find the expected code in {path}: {old.strip()!r}")
        text = text.replace(old, new)
    path.write_text(text)


def main() -> None:
    dawn = pathlib.Path(sys.argv[1])
    vk = dawn / "src/dawn/native/vulkan"
    patch(vk / "PhysicalDeviceVk.cpp", [
        ("        !mDeviceInfo.features.shaderStorageBufferArrayDynamicIndexing ||\n"
         "        !mDeviceInfo.features.shaderSampledImageArrayDynamicIndexing ||\n"
         "        !mDeviceInfo.features.shaderStorageImageArrayDynamicIndexing) {",
         "        !mDeviceInfo.features.shaderStorageBufferArrayDynamicIndexing) {"),
    ])
    patch(vk / "DeviceVk.cpp", [
        (f"    usedKnobs.features.{f} = VK_TRUE;\n",
         f"    usedKnobs.features.{f} = mDeviceInfo.features.{f};\n") for f in FEATURES
    ])


if __name__ == "__main__":
    main()
