/*
 * Turns the model's passkey state and the typed name into the sheet's flags and rows, with helpers
 * that test a name for blankness and cut a host name into a default name.
 */
#include "app/views/PasskeySheetLayout.h"

namespace nimbuscrate {

namespace {

// White space and newlines, ASCII and Unicode, as a trim would remove them.
std::size_t leadingSpaceLength(std::string_view text) {
    // Each entry is the UTF-8 encoding of a Unicode space, two or three bytes long; ASCII white
    // space is tested a byte at a time before these.
    static constexpr std::string_view kMultiByteSpaces[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    // Counts leading white-space bytes; for two ASCII spaces then a no-break space, 1 + 1 + 2 = 4,
    // equal to the length, so the name counts as blank.
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            ++at;
            continue;
        }
        bool matched = false;
        for (std::string_view space : kMultiByteSpaces) {
            if (text.substr(at).starts_with(space)) {
                at += space.size();
                matched = true;
                break;
            }
        }
        if (!matched) break;
    }
    return at;
}

const std::string* textMember(const E2EEJSON& item, std::string_view name) {
    // A null result makes passkeyRow fall back to its default text.
    if (!item.isObject()) return nullptr;
    return item.member(name).stringValue();
}

}  // namespace

bool canAddPasskey(const AppViewState& s, std::string_view label) {
    if (s.isBusy) return false;
    if (s.passkeyLoading) return false;
    if (leadingSpaceLength(label) == label.size()) return false;  // blank once trimmed
    if (label.size() > kMaxPasskeyLabelBytes) return false;       // untrimmed, in UTF-8 bytes
    // The test is greater-than, so with 9 listed adding is allowed and with 10 it is not.
    if (s.passkeyItems.size() > kMaxListedPasskeysForAdd) return false;
    return true;
}

PasskeyRow passkeyRow(const E2EEJSON& item, bool removeEnabled) {
    PasskeyRow row;
    const std::string* label = textMember(item, "label");
    row.title = label ? *label : "Passkey";
    const std::string* rpId = textMember(item, "rpId");
    row.subtitle = rpId ? *rpId : "";
    row.removeEnabled = removeEnabled;
    return row;
}

std::string defaultPasskeyLabel(std::string_view hostName) {
    if (hostName.empty() || hostName == "localhost" || hostName == "localhost.localdomain") return kDefaultPasskeyLabel;
    std::string label(hostName.substr(0, kMaxPasskeyLabelBytes));
    // Never end inside a character: drop a cut UTF-8 sequence.
    if (hostName.size() > kMaxPasskeyLabelBytes) {
        // Example: a 3-byte character at bytes 78 to 80 is cut to bytes 78 and 79; the loop steps
        // back over 79, the lead at 78 asks for 3 bytes, only 2 remain, so the label shrinks to 78
        // bytes. A complete final character, or a final ASCII byte, is kept.
        std::size_t start = label.size();
        while (start > 0 && (static_cast<unsigned char>(label[start - 1]) & 0xC0) == 0x80) --start;
        if (start > 0) {
            const auto lead = static_cast<unsigned char>(label[start - 1]);
            const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (label.size() - (start - 1) < length) label.resize(start - 1);
        }
    }
    return label;
}

PasskeySheetLayout layoutPasskeySheet(const AppViewState& s, std::string_view label, bool passkeysSupported) {
    PasskeySheetLayout out;
    out.doneEnabled = !s.isBusy;
    out.dismissAllowed = !s.isBusy;
    out.warning = s.passkeyMessage;
    // Loading wins over empty; a loaded, non-empty list shows no status line.
    if (s.passkeyLoading) {
        out.statusLine = PasskeyStatusLine::loading;
    } else if (s.passkeyItems.empty()) {
        out.statusLine = PasskeyStatusLine::empty;
    }
    // Removal and refresh share one rule: neither is possible while busy or loading.
    const bool removeEnabled = !s.isBusy && !s.passkeyLoading;
    for (const E2EEJSON& item : s.passkeyItems) out.rows.push_back(passkeyRow(item, removeEnabled));
    out.showsAddRow = passkeysSupported;
    out.addEnabled = passkeysSupported && canAddPasskey(s, label);
    out.refreshEnabled = !s.isBusy && !s.passkeyLoading;
    out.showsBusyIndicator = s.isBusy;
    return out;
}

}  // namespace nimbuscrate
