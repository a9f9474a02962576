// Which arriving or departing device interfaces are keys: the test on an interface name
// that decides whether the service starts the management client.
//
// A HID interface name holds the USB identifiers between its first two '#', as in
// "\\?\hid#vid_5a45&pid_5a20#...": a key when that text, lower-cased, is one of the HID
// models' "vid_vvvv&pid_pppp". A disk or CD-ROM interface name holds the drive's SCSI
// vendor between its first two '&', as in "\\?\usbstor#disk&ven_wenra&prod_...": a key
// when that text, lower-cased, is "ven_malvek", "ven_wenra" or "ven_ulma".
#pragma once

// name: the interface name in the ANSI code page.
bool IsKeyInterfaceText(bool hidClass, const char* name) noexcept;
