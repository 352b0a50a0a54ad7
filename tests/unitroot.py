"""The files a unit's UPnP device reads from its unit root, for the Python
tests of any folder (tests/conftest.py puts this folder on the path)."""


def unit_root(root, config, hostname, mac=None):
    """Writes the main configuration (`config`, text or bytes), the host name
    and, when given, the MAC address of eth0 under `root`; returns `root`."""
    (root / "writeable").mkdir(parents=True, exist_ok=True)
    config_file = root / "writeable" / "config"
    if isinstance(config, bytes):
        config_file.write_bytes(config)
    else:
        config_file.write_text(config)
    (root / "etc").mkdir(exist_ok=True)
    (root / "etc" / "hostname").write_text(hostname + "\n")
    if mac is not None:
        (root / "sys" / "class" / "net" / "eth0").mkdir(parents=True, exist_ok=True)
        (root / "sys" / "class" / "net" / "eth0" / "address").write_text(mac + "\n")
    return root
