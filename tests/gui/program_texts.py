"""The texts the window shows, as the GUI scripts look for them: its title,
the status line before and after the demo's instrument is found, and the
steps of a whole update after that."""

TITLE = "Sorvel Tamby OS Update"
CONNECT = "Please connect your Sorvel Tamby to the USB port."
FOUND = "Your current OS is v2.10."
STEPS = [
    "Rebooting to update mode...",
    "Freeing space for update...",
    "Sending update...",
    "Restarting...",
    "Waiting for reboot to complete...",
    "Update completed successfully.",
]
