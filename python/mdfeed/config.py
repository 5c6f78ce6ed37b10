"""The shared-memory key files from mdpublisher's INI file (section [config])."""

# No companion key file by default: its key derives from the table key file.
DEFAULT_KEY_FILES = ("/etc/key_e", "/etc/key_f", None)
KEY_NAMES = ("shm_table_key_file", "shm_ring_key_file", "shm_companion_key_file")


def read_config(path):
    """The [config] section as a dict: `key = value` lines; `;` and `#` start comments."""
    values, section = {}, None
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.split(";", 1)[0].split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1].strip()
            elif section == "config" and "=" in line:
                key, value = line.split("=", 1)
                values[key.strip()] = value.strip()
    return values


def tape_key_file(config=None, tape=None):
    """The tape's key file: the argument, then the INI file's shm_tape_key_file; None: the
    key derives from the table key file, as mdpublisher's does."""
    return tape or (read_config(config) if config else {}).get("shm_tape_key_file") or None


def key_files(config=None, table=None, ring=None, companion=None):
    """(table, ring, companion) key files: arguments first, then the INI file, then the defaults
    (companion None: derived from the table key file, as mdpublisher does without one)."""
    cfg = read_config(config) if config else {}
    given = (table, ring, companion)
    return tuple(given[i] or cfg.get(KEY_NAMES[i]) or DEFAULT_KEY_FILES[i] for i in range(3))
