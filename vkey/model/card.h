// The card inside a key: its file system, the selection state, the answers waiting for
// GET RESPONSE, its PINs and the security state they open, and the command table of its
// family. The maker family keeps an ISO 7816 file system under the MF 3F00, with its PIN
// and key records in the file FF02 of each DF; the display family keeps its files and PIN
// objects inside the PKI applet, next to a card manager, and runs the secure-session
// set-up of its key. A command reaches the card as a decoded APDU, whatever transport
// carried it, and leaves as data and a status word; the transports frame and encipher
// around it.
#pragma once

#include "byte_codec.h"
#include "card_crypto.h"
#include "card_perso.h"
#include "card_secret_keys.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vkey::detail {

enum class Family : uint8_t { Maker = 1, Display = 2 };

struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    uint32_t le = 0;      // bytes asked for; 0 when the command carries no Le
    bool leMax = false;   // Le 00 (short) or 0000 (extended): as much as there is
};

struct Answer {
    Bytes data;
    uint16_t sw = 0x9000;
};

// The command as bytes (short form where it fits, else extended), for the trace.
Bytes EncodeApdu(const Apdu& apdu);

struct FileNode {
    uint16_t fid = 0;
    bool isDf = false;
    bool activated = false;   // the life cycle has left creation: access rules hold
    Bytes attrs;              // maker: kind, read, update, use; display: FDB, DCB, 8 access bytes
    Bytes content;            // EF body; its length is the file size fixed at creation
    Bytes key;                // key files: the RSA key the card keeps with them (card_keys.cpp)
    std::vector<std::unique_ptr<FileNode>> children;
    FileNode* parent = nullptr;

    FileNode* Child(uint16_t id) const;
    FileNode* AddChild(std::unique_ptr<FileNode> node);
};

// A PIN object of the display applet (reference, tries, value padded with FF). changed
// stays false while the PIN holds the value the personalisation gave it.
struct PinObject {
    uint8_t ref = 0;
    uint8_t maxTries = 0;
    uint8_t triesLeft = 0;
    Bytes value;
    bool changed = false;
};

// A PIN (or key) reference verified since the key was plugged in, and the DF whose
// records hold it (the display applet: its root DF, 3F00).
struct Verified {
    uint16_t df = 0;
    uint8_t ref = 0;
};

// The person at the key (key_state.h): what the keypad and the display have to say to a
// command that waits for them.
struct UserSide;

// The display key's secure session: the random value sent with D0 41 and the session
// key accepted with D0 43.
struct SessionState {
    bool challengePending = false;
    std::array<uint8_t, 8> challenge{};
    bool keySet = false;
    std::array<uint8_t, 16> key{};
};

// The signing state of the card (card_keys.cpp): the display applet's security
// environment, a signature made and held until the person at the key decides, and the
// text chunks of a type-39 transaction received so far.
struct SigningState {
    uint8_t mseP1 = 0;        // 41: a private-key operation, 81: a public-key one; 0: none set
    uint8_t mseTag = 0;       // B6 signature, B8 confidentiality
    uint16_t mseFid = 0;      // the key file named
    uint8_t pending = 0;      // 0 nothing, 1 waits for the button, 2 waits for the display
    uint8_t ref = 0;          // the maker's key reference of the held signature
    Bytes result;             // the held signature
    Bytes text;               // type 39: the transaction text received so far
};

// The operations a file's access conditions govern.
enum AccessOp : int { kAccessRead = 0, kAccessUpdate = 1, kAccessUse = 2 };

// Card limits, as a small card OS would have them.
constexpr size_t kCardMemory = 65536;      // bytes of all EF bodies together
constexpr size_t kMaxFiles = 128;
constexpr size_t kMaxDfDepth = 4;          // DF levels below the root
constexpr size_t kMaxAnswerData = 1000;    // the longest answer a command may give

// The applet of the display family and its card manager.
extern const uint8_t kAppletAid[16];
extern const uint8_t kCardManagerAid[8];

class CCard {
public:
    CCard(Family family, const std::array<uint8_t, 16>& modelArea, const std::string& serial);
    ~CCard();
    CCard(const CCard&) = delete;
    CCard& operator=(const CCard&) = delete;

    // A card fresh from the factory, and one as the personalisation leaves it.
    void MakeBlank();
    bool MakeFormatted(const std::array<uint8_t, 16>& lineKey);
    // Where a card stands when the key is plugged in: the maker's in its MF; the display
    // key in its PKI applet's work DF ABAB (the applet is the default selection), or in
    // its card manager while the applet is not installed. No PIN is verified.
    void PowerUp();

    // One command as the card's OS runs it; GET RESPONSE and everything else included.
    Answer Execute(const Apdu& apdu);

    size_t FileCount() const;
    size_t UsedMemory() const;
    // Re-points the selection after a load: DF by path of identifiers from the root.
    bool SelectPath(const std::vector<uint16_t>& dfPath, bool hasEf, uint16_t efFid);
    std::vector<uint16_t> CurrentDfPath() const;

    const Family family;
    const std::array<uint8_t, 16> modelArea;   // what 00 F7 reads
    const std::string serial;                  // the serial number the key reports
    std::unique_ptr<FileNode> root;   // maker: the MF; display: the applet's root DF (none: not installed)
    bool appletSelected = false;      // display: the applet, not the card manager, is selected
    FileNode* curDf = nullptr;
    FileNode* curEf = nullptr;
    Bytes pendingResponse;            // data waiting for GET RESPONSE
    std::vector<PinObject> pins;      // display applet's PIN objects
    std::unique_ptr<CRsaPair> sessionPair;   // display: the pair behind AA11/AA12
    SessionState session;
    // Display key in the factory state (KeyLayout::FactoryPin): its firmware refuses the
    // session set-up with 69FA while the user PIN has its factory value.
    bool sessionNeedsChangedPin = false;
    std::vector<Verified> verified;   // security state: held until the key is removed
    uint8_t language = 0;             // display key: 0 Simplified Chinese, 1 Traditional, 2 English
    SymmetricState symmetric;         // maker: secret keys, cipher and hash contexts
    UserSide* person = nullptr;       // the keypad and display of the key that holds the card
    uint8_t deviceType = 0;           // the key's type: whether it has a button, a display for text
    SigningState signing;
    PersoState perso;                 // management key and card manager channel (RAM only)
    bool dirty = false;               // a persistent part changed

private:
    using Handler = void (CCard::*)(const Apdu&, Answer&);
    struct Command {
        uint8_t ins;
        uint8_t cla;
        Handler run;
    };
    static const Command kMakerCommands[];
    static const Command kDisplayCommands[];

    // card_files.cpp
    void Select(const Apdu& a, Answer& r);
    void ReadBinary(const Apdu& a, Answer& r);
    void UpdateBinary(const Apdu& a, Answer& r);
    void CreateFile(const Apdu& a, Answer& r);
    void DeleteFile(const Apdu& a, Answer& r);
    void ActivateFile(const Apdu& a, Answer& r);
    // card_pins.cpp
    void Verify(const Apdu& a, Answer& r);
    void ChangeMakerPin(const Apdu& a, Answer& r);
    void ChangeDisplayPin(const Apdu& a, Answer& r);
    void ResetRetryCounter(const Apdu& a, Answer& r);
    void UnblockMakerPin(const Apdu& a, Answer& r);
    void ForgetVerification(const Apdu& a, Answer& r);
    // card_info.cpp
    void GetSerial(const Apdu& a, Answer& r);
    void GetCosVersion(const Apdu& a, Answer& r);
    void GetMakerInfo(const Apdu& a, Answer& r);
    void GetDeviceData(const Apdu& a, Answer& r);
    void SetLanguage(const Apdu& a, Answer& r);
    void GetChallenge(const Apdu& a, Answer& r);
    void ShowText(const Apdu& a, Answer& r);
    // card_erase.cpp (maker family) and card_manager.cpp (display family)
    void ManagementAuthenticate(const Apdu& a, Answer& r);
    void EraseCard(const Apdu& a, Answer& r);
    void InitializeUpdate(const Apdu& a, Answer& r);
    void OpenChannel(const Apdu& a, Answer& r);
    void DeleteApplet(const Apdu& a, Answer& r);
    void InstallApplet(const Apdu& a, Answer& r);
    void SetAppletStatus(const Apdu& a, Answer& r);
    void CreatePinObject(const Apdu& a, Answer& r);
    bool CardManagerOpen(Answer& r, bool channelNeeded) const;
    // card_keys.cpp (maker family) and card_display_keys.cpp
    void GenerateKey(const Apdu& a, Answer& r);
    void PublicKeyOp(const Apdu& a, Answer& r);
    void PrivateKeyOp(const Apdu& a, Answer& r);
    void ImportKeyPart(const Apdu& a, Answer& r);
    void FinishSignature(const Apdu& a, Answer& r);
    void CancelSignature(const Apdu& a, Answer& r);
    void SetSecurityEnv(const Apdu& a, Answer& r);
    void SecurityOperation(const Apdu& a, Answer& r);
    void ConfirmSignature(const Apdu& a, Answer& r);
    void FinishConfirmed(const Apdu& a, Answer& r);
    void CancelConfirmed(const Apdu& a, Answer& r);
    void ReadPublicKey(const Apdu& a, Answer& r);
    void PutKeyPart(const Apdu& a, Answer& r);
    void SignTextChunk(const Apdu& a, Answer& r);
    FileNode* MakerKeyFile(uint8_t ref) const;
    FileNode* DisplayKeyFile(uint16_t fid) const;
    // card.cpp
    void GetResponse(const Apdu& a, Answer& r);
    void ModelProbe(const Apdu& a, Answer& r);
    void SessionStart(const Apdu& a, Answer& r);
    void SessionKey(const Apdu& a, Answer& r);
    // card_secret_keys.cpp, card_hash.cpp
    void GenerateSecretKey(const Apdu& a, Answer& r);
    void ImportSecretKey(const Apdu& a, Answer& r);
    void ReadSecretKey(const Apdu& a, Answer& r);
    void SetCipherEnvironment(const Apdu& a, Answer& r);
    void CipherStep(const Apdu& a, Answer& r);
    void Hash(const Apdu& a, Answer& r);
    bool SecretKeysOpen(Answer& r) const;

    // Access rules: which operation of a file (AccessOp) its attributes allow now, 0x9000
    // or 6982; a condition met by a verified PIN (card_pins.cpp).
    uint16_t CheckAccess(const FileNode& f, int op) const;
    bool ConditionMet(const FileNode& f, uint8_t condition) const;
    bool IsVerified(uint16_t df, uint8_t ref) const;
    void SetVerified(uint16_t df, uint8_t ref, bool on);
    // Maker family: the 24-byte record of a PIN reference in a DF's file FF02, or nullptr.
    uint8_t* MakerPinRecord(FileNode* df, uint8_t ref) const;
    // The record a maker PIN command (P1 00, P2 the reference) names, or nullptr with the
    // status word set.
    uint8_t* MakerPinOfCommand(const Apdu& a, Answer& r) const;
    // Whether the reference that may reset a maker PIN record is verified (or none is needed).
    bool MakerResetAllowed(const uint8_t* rec) const;
    PinObject* DisplayPin(uint8_t ref);
    bool DisplayUserPinFactory() const;
    bool FileSystemReachable(Answer& r) const;
    uint16_t CanCreate(const FileNode* parent, uint16_t fid, bool isDf, size_t size) const;
    FileNode* FindForSelect(uint16_t fid) const;
    void PlaceNew(FileNode* parent, std::unique_ptr<FileNode> node);
    Bytes m_heldResponse;   // the pending response a GET RESPONSE may take
};

}  // namespace vkey::detail
