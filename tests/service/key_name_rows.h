// Interface names of arriving devices and whether the service takes them for keys: the
// rows that both the name test and the broadcast-record test walk.
#pragma once

struct KeyNameRow {
    const char* name;
    bool hid;       // a HID interface (else a disk or CD-ROM interface)
    bool key;
};

inline const KeyNameRow kKeyNameRows[] = {
    // Disks and CD-ROMs: the text between the first two '&'.
    {"\\\\?\\usbstor#disk&ven_wenra&prod_opTiva519&rev_1.00#vkey-1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", false, true},
    {"\\\\?\\usbstor#cdrom&ven_ulma&prod_opTiva374&rev_1.00#vkey-2&0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}", false, true},
    {"\\\\?\\USBSTOR#Disk&Ven_MALVEK&Prod_ZE-UK372&Rev_1.00#7&1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", false, true},
    {"\\\\?\\usbstor#disk&VEN_WENRA&prod_x", false, true},
    {"\\\\?\\usbstor#disk&ven_malvekx&prod_x", false, false},   // one character more
    {"\\\\?\\usbstor#disk&ven_malve&prod_x", false, false},     // one character less
    {"\\\\?\\usbstor#disk&ven_wenra", false, true},             // no second '&': to the end
    {"\\\\?\\usbstor#disk&ven_sandisk&prod_cruzer#1&0", false, false},
    {"\\\\?\\usbstor#disk#ven_wenra#prod", false, false},       // no '&' at all
    {"", false, false},
    {"&ven_ulma&", false, true},
    // HID: the text between the first two '#'.
    {"\\\\?\\hid#vid_5a45&pid_5a20#vkey-3&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", true, true},
    {"\\\\?\\HID#VID_5A45&PID_5A21#7&2&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", true, true},
    {"\\\\?\\hid#vid_5a45&pid_5a22#x", true, false},
    {"\\\\?\\hid#vid_5a45&pid_5a20&mi_00#x", true, false},     // a composite device's interface
    {"\\\\?\\hid#vid_5a45&pid_5a2#x", true, false},
    {"\\\\?\\hid#vid_5a45&pid_5a20", true, true},             // no second '#': to the end
    {"\\\\?\\hid_vid_5a45&pid_5a20", true, false},            // no '#' at all
    // The same texts under the other class's rule.
    {"\\\\?\\hid#vid_5a45&pid_5a20#x", false, false},
    {"\\\\?\\usbstor#disk&ven_wenra&prod_x", true, false},
};
