"""The host's side of the controller's virtual media: what a host sees when
an image is inserted into the virtual DVD or floppy device.

The control action "vmedia_host" describes the host; from then on a DVD
insert (a device PATCH with "Image") writes the kernel's CD-ROM table
("/proc/sys/dev/cdrom/info", "drive name:" with the names, newest first as
the kernel lists them), "/sys/block/<name>/device/vendor" and ".../model" for
each new device, and "<media_dir>/<name>" holding the local ISO path of the
image behind the device that holds it, which the mount stand-in
(tools/fakebin/mount) reads. With "automount" the host's automounter mounts
that device there through the mount stand-in. A floppy insert with
"automount" mounts the image there the same way, as the device
"floppy_device", which enters no CD-ROM table and is marked USB-attached
(its mount is listed by a "usb-" device id); without "automount" a floppy
shows nowhere. An eject ("Image" null) undoes all of it. Journal event
"vmedia-host" (README: Journal).

Tests cover "/proc/sys/dev" and "/sys/block" with private tmpfs before the
simulator starts, so the agent and the simulator see the same tables.
"""

import os
import shutil
import subprocess

from . import managers
from .control import action

CDROM_INFO = "/proc/sys/dev/cdrom/info"
SYS_BLOCK = "/sys/block"
DEFAULT_MEDIA_DIR = "/vmfs/arosim/media"
DEFAULT_DEVICE = {"name": "sr0", "vendor": "Aro", "model": "Virtual DVD-ROM", "holds_image": True}
HERE = os.path.dirname(os.path.abspath(__file__))
MOUNT = os.path.join(HERE, "..", "..", "fakebin", "mount")
# Switches of the stand-ins that belong to the agent's own mount calls, not to
# the host's automounter.
AGENT_SWITCHES = ("VEK_FAKE_MOUNT_EXIT", "VEK_FAKE_MOUNT_LOG", "VEK_FAKE_MOUNT_SOURCE", "VEK_FAKE_UMOUNT_EXIT")


def _device(entry):
    if isinstance(entry, str):
        return {"name": entry, "vendor": "HL", "model": "DVDRAM", "holds_image": False}
    if not isinstance(entry, dict) or not isinstance(entry.get("name"), str) or not entry["name"] \
            or "/" in entry["name"] or entry["name"] in (".", ".."):
        raise ValueError("a device is {name, vendor, model, holds_image} with a plain name")
    return {"name": entry["name"], "vendor": str(entry.get("vendor", "")), "model": str(entry.get("model", "")),
            "holds_image": bool(entry.get("holds_image", False))}


class HostState:
    def __init__(self):
        self.configured = False
        self.images = {}
        self.devices = [dict(DEFAULT_DEVICE)]
        self.present = []
        self.automount = None
        self.media_dir = DEFAULT_MEDIA_DIR
        self.floppy_device = "sdf"
        self.inserted = {}  # "dvd"/"floppy" -> {"devices": [...], "mounted": dir or None}


def state(sim):
    if not hasattr(sim, "vmedia_host"):
        sim.vmedia_host = HostState()
    return sim.vmedia_host


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def _write_table(names):
    if not names:
        if os.path.exists(CDROM_INFO):
            os.unlink(CDROM_INFO)
        return
    _write(CDROM_INFO, "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\n"
           "drive name:\t\t%s\ndrive speed:\t\t%s\n" % ("\t".join(names), "\t".join("24" for _ in names)))


def _write_sysfs(device):
    base = os.path.join(SYS_BLOCK, device["name"], "device")
    _write(os.path.join(base, "vendor"), device["vendor"] + "\n")
    _write(os.path.join(base, "model"), device["model"] + "\n")


def _remove_sysfs(name):
    shutil.rmtree(os.path.join(SYS_BLOCK, name), ignore_errors=True)


def _env(st):
    env = {k: v for k, v in os.environ.items() if k not in AGENT_SWITCHES}
    env["VEK_FAKE_MEDIA_DIR"] = st.media_dir
    return env


def _automount(st, name):
    """Mounts /dev/name at the automount directory; the directory, or None."""
    os.makedirs(st.automount, exist_ok=True)
    done = subprocess.run([MOUNT, "/dev/" + name, st.automount], env=_env(st),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return st.automount if done.returncode == 0 else None


def _unmount(st, directory):
    subprocess.run(["umount", directory], env=_env(st), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _kind(doc):
    types = [str(t).lower() for t in (doc.get("MediaTypes") or [])]
    if "dvd" in types or "cd" in types:
        return "dvd"
    if "floppy" in types or "usbstick" in types:
        return "floppy"
    return None


def _eject(sim, st, kind):
    held = st.inserted.pop(kind, None)
    if held is None:
        return
    if held["mounted"]:
        _unmount(st, held["mounted"])
    for name in held["devices"]:
        if kind == "dvd":
            _remove_sysfs(name)
        try:
            os.unlink(os.path.join(st.media_dir, name))
        except FileNotFoundError:
            pass
    if kind == "dvd":
        _write_table([d["name"] for d in st.present])
    sim.journal.write("vmedia-host", change="eject", devices=held["devices"], image=None,
                      automount=held["mounted"])


def _insert(sim, st, kind, image):
    iso = st.images.get(image)
    mounted = None
    if kind == "dvd":
        names = [d["name"] for d in st.devices]
        for device in st.devices:
            _write_sysfs(device)
        _write_table(names + [d["name"] for d in st.present if d["name"] not in names])
        holder = next((d for d in st.devices if d["holds_image"]), None)
        if holder is not None and iso:
            _write(os.path.join(st.media_dir, holder["name"]), iso + "\n")
            if st.automount:
                mounted = _automount(st, holder["name"])
    else:
        if not st.automount:
            sim.journal.write("vmedia-host", change="insert", devices=[], image=image, automount=None)
            st.inserted[kind] = {"devices": [], "mounted": None}
            return
        names = [st.floppy_device]
        if iso:
            # The second line marks the device as USB-attached, as the
            # controller's virtual floppy is: the mount stand-in then names
            # the mount by its USB id, so that the host's listing mentions usb.
            _write(os.path.join(st.media_dir, st.floppy_device), iso + "\nusb\n")
            mounted = _automount(st, st.floppy_device)
    st.inserted[kind] = {"devices": names, "mounted": mounted}
    sim.journal.write("vmedia-host", change="insert", devices=names, image=image, automount=mounted)


def _image_changed(sim, doc, image):
    st = state(sim)
    if not st.configured:
        return
    kind = _kind(doc)
    if kind is None:
        return
    # A new image replaces the one before, as a host sees a disc changed.
    _eject(sim, st, kind)
    if image is not None:
        _insert(sim, st, kind, str(image))


managers.IMAGE_LISTENERS.append(_image_changed)


@action("vmedia_host")
def _vmedia_host(sim, request):
    """images {url: local ISO path}; devices [{name, vendor, model,
    holds_image}] (default one Aro "Virtual DVD-ROM" sr0 holding the image);
    present [devices, or names] listed before any insert; automount (null or a
    directory); media_dir; floppy_device (default "sdf")."""
    st = state(sim)
    for kind in list(st.inserted):
        _eject(sim, st, kind)
    if "images" in request:
        images = request["images"] or {}
        if not isinstance(images, dict):
            raise ValueError("images is {url: path}")
        st.images = {str(k): str(v) for k, v in images.items()}
    if "devices" in request:
        st.devices = [_device(d) for d in (request["devices"] or [])]
    if "present" in request:
        st.present = [_device(d) for d in (request["present"] or [])]
    if "automount" in request:
        st.automount = request["automount"] or None
    if "media_dir" in request:
        st.media_dir = str(request["media_dir"] or DEFAULT_MEDIA_DIR)
    if "floppy_device" in request:
        st.floppy_device = _device({"name": request["floppy_device"]})["name"]
    st.configured = True
    os.makedirs(st.media_dir, exist_ok=True)
    for device in st.present:
        _write_sysfs(device)
    _write_table([d["name"] for d in st.present])
    sim.journal.write("control", action="vmedia_host", fields=sorted(k for k in request if k != "action"))
    return {"devices": [d["name"] for d in st.devices], "present": [d["name"] for d in st.present],
            "automount": st.automount, "media_dir": st.media_dir}
