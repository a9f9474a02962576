// csp_sign: a signature through the CryptoAPI provider, the way a Windows application makes
// one: it takes the certificate from the user's "My" store (where the management client
// puts the certificates of the keys plugged in), lets CryptAcquireCertificatePrivateKey
// open the provider's container that the certificate names, hashes the message with
// SHA-256 and signs the hash with CryptSignHash. It writes the signature (PKCS#1 v1.5,
// big-endian as OpenSSL reads it) and the certificate (DER).
// For the keys that sign at once the provider asks for the user PIN in a dialog of its own
// before every signature; a thread of this program stands in for the person at the
// keyboard: it types the PIN into that dialog and presses OK. When the key refuses the PIN
// the provider asks again (a wrong PIN: Retry or Abort, with the tries left); this person
// knows no other PIN, so the program says on its console what the provider asked and
// answers Abort, and the signature fails instead of waiting for a dialog nobody may see.
//
//   csp_sign SUBJECT MESSAGE SIGNATURE CERTIFICATE PIN
//     SUBJECT      text in the certificate's subject that picks it from the store
//     MESSAGE      file with the message to sign
//     SIGNATURE    file the signature goes to
//     CERTIFICATE  file the certificate goes to
//     PIN          the user PIN, typed into the provider's PIN dialog
// Exit status: 0 signed, 1 a step failed (with the system's error on stderr), 2 bad usage.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The step that failed and the system's error for it, in hex and in words.
int Failed(const char* step)
{
    const DWORD error = GetLastError();
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                   nullptr);
    std::string words = text;
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
        words.pop_back();
    std::fprintf(stderr, "%-34s failed: error 0x%08lX%s%s\n", step, static_cast<unsigned long>(error),
                 words.empty() ? "" : ": ", words.c_str());
    return 1;
}

void Done(const char* step) { std::printf("%-34s ok\n", step); }

bool ReadBytes(const char* path, std::vector<BYTE>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteBytes(const char* path, const BYTE* bytes, DWORD length)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes), length);
    return static_cast<bool>(out);
}

// The person at the keyboard: a visible dialog of this process with a password field is
// the provider's PIN dialog; the PIN goes in key by key and OK is pressed. A dialog with
// an OK button that comes after it is the provider's answer to that PIN (the key refused
// it, or the PIN is blocked): it is told on the console and answered, Abort where the
// dialog offers it. Dialogs without OK (a key waiting for its button) are left alone.
struct PinTyper {
    std::string pin;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
};

// What a dialog holds: its password field, and whether it has anything else to fill in.
struct DialogFields {
    HWND password = nullptr;
    bool otherInput = false;
    std::wstring text;
};

BOOL CALLBACK ReadDialogField(HWND child, LPARAM fields)
{
    auto* found = reinterpret_cast<DialogFields*>(fields);
    wchar_t name[32] = {};
    GetClassNameW(child, name, 32);
    if (lstrcmpiW(name, L"Edit") == 0 && (GetWindowLongW(child, GWL_STYLE) & ES_PASSWORD) != 0) {
        found->password = child;
    } else if (lstrcmpiW(name, L"Static") == 0) {
        wchar_t text[256] = {};
        if (GetWindowTextW(child, text, 256) > 0 && IsWindowVisible(child))
            found->text += (found->text.empty() ? L"" : L" ") + std::wstring(text);
    } else if (lstrcmpiW(name, L"Button") != 0) {
        found->otherInput = true;
    }
    return TRUE;
}

std::wstring WindowText(HWND window)
{
    wchar_t text[128] = {};
    if (window)
        GetWindowTextW(window, text, 128);
    return text;
}

void TypePin(HWND window, HWND field, PinTyper& person)
{
    Sleep(300);  // a person reads the dialog first
    const std::wstring caption = WindowText(window);
    for (char c : person.pin)
        SendMessageW(field, WM_CHAR, static_cast<WPARAM>(c), 0);
    SendMessageW(GetDlgItem(window, IDOK), BM_CLICK, 0, 0);
    std::printf("%-34s typed the PIN, OK (\"%ls\")\n", "the provider's PIN dialog", caption.c_str());
    std::fflush(stdout);
    ++person.answered;
}

void AnswerQuestion(HWND window, const DialogFields& fields)
{
    Sleep(300);
    HWND ok = GetDlgItem(window, IDOK);
    HWND cancel = GetDlgItem(window, IDCANCEL);
    HWND answer = cancel ? cancel : ok;
    std::printf("%-34s \"%ls\": %ls [%ls%ls%ls]: answered %ls (no other PIN to give)\n",
                "the provider asks again", WindowText(window).c_str(), fields.text.c_str(), WindowText(ok).c_str(),
                cancel ? L" | " : L"", WindowText(cancel).c_str(), WindowText(answer).c_str());
    std::fflush(stdout);
    SendMessageW(answer, BM_CLICK, 0, 0);
}

BOOL CALLBACK AnswerDialog(HWND window, LPARAM typer)
{
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (owner != GetCurrentProcessId() || !IsWindowVisible(window) || lstrcmpW(name, L"#32770") != 0)
        return TRUE;
    auto* person = reinterpret_cast<PinTyper*>(typer);
    DialogFields fields;
    EnumChildWindows(window, ReadDialogField, reinterpret_cast<LPARAM>(&fields));
    if (fields.password)
        TypePin(window, fields.password, *person);
    else if (person->answered > 0 && !fields.otherInput && GetDlgItem(window, IDOK))
        AnswerQuestion(window, fields);
    else
        return TRUE;
    for (int i = 0; i < 100 && IsWindow(window); ++i)
        Sleep(20);
    return FALSE;
}

DWORD WINAPI TypePins(void* typer)
{
    auto* person = static_cast<PinTyper*>(typer);
    while (!person->done) {
        EnumWindows(AnswerDialog, reinterpret_cast<LPARAM>(person));
        Sleep(100);
    }
    return 0;
}

// Everything the signature holds open, closed in reverse order.
struct Handles {
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT certificate = nullptr;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
    BOOL freeProvider = FALSE;
    HCRYPTHASH hash = 0;
    ~Handles()
    {
        if (hash)
            CryptDestroyHash(hash);
        if (provider && freeProvider)
            CryptReleaseContext(provider, 0);
        if (certificate)
            CertFreeCertificateContext(certificate);
        if (store)
            CertCloseStore(store, 0);
    }
};

int Sign(const char* subject, const std::vector<BYTE>& message, const char* signaturePath,
         const char* certificatePath, const std::string& pin)
{
    Handles h;
    h.store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My");
    if (!h.store)
        return Failed("open the user's \"My\" store");
    h.certificate = CertFindCertificateInStore(h.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                               CERT_FIND_SUBJECT_STR_A, subject, nullptr);
    if (!h.certificate)
        return Failed("find the certificate");
    Done("find the certificate");
    DWORD keySpec = 0;
    if (!CryptAcquireCertificatePrivateKey(h.certificate, 0, nullptr, &h.provider, &keySpec, &h.freeProvider))
        return Failed("CryptAcquireCertificatePrivateKey");
    Done(keySpec == AT_SIGNATURE ? "acquire the key (signature pair)" : "acquire the key (exchange pair)");
    if (!CryptCreateHash(h.provider, CALG_SHA_256, 0, 0, &h.hash))
        return Failed("CryptCreateHash (SHA-256)");
    if (!CryptHashData(h.hash, message.data(), static_cast<DWORD>(message.size()), 0))
        return Failed("CryptHashData");
    DWORD length = 0;
    if (!CryptSignHashA(h.hash, keySpec, nullptr, 0, nullptr, &length))
        return Failed("CryptSignHash (length)");
    std::vector<BYTE> signature(length);
    PinTyper person;
    person.pin = pin;
    HANDLE typing = CreateThread(nullptr, 0, TypePins, &person, 0, nullptr);
    const BOOL signed_ = CryptSignHashA(h.hash, keySpec, nullptr, 0, signature.data(), &length);
    const DWORD error = GetLastError();
    person.done = true;
    if (typing) {
        WaitForSingleObject(typing, INFINITE);
        CloseHandle(typing);
    }
    SetLastError(error);
    if (!signed_)
        return Failed("CryptSignHash");
    Done("CryptSignHash");
    // CryptoAPI gives the signature least significant byte first.
    signature.resize(length);
    std::reverse(signature.begin(), signature.end());
    if (!WriteBytes(signaturePath, signature.data(), length) ||
        !WriteBytes(certificatePath, h.certificate->pbCertEncoded, h.certificate->cbCertEncoded)) {
        std::fprintf(stderr, "cannot write %s or %s\n", signaturePath, certificatePath);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: csp_sign SUBJECT MESSAGE SIGNATURE CERTIFICATE PIN\n");
        return 2;
    }
    std::vector<BYTE> message;
    if (!ReadBytes(argv[2], message)) {
        std::fprintf(stderr, "cannot read the message %s\n", argv[2]);
        return 2;
    }
    return Sign(argv[1], message, argv[3], argv[4], argv[5]);
}
