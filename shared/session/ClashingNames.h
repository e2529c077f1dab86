#pragma once

#include <string>
#include <vector>

#include "shared/session/RemoteItem.h"

namespace nimbuscrate {

// Two live items of one folder can come to have the very same name (two
// devices create it at once in an encrypted folder, whose names the service
// never sees; an encrypted and a plain item at the top). Such a folder is
// still listed whole: of the items sharing a name, the one with the
// smallest identifier keeps it and each other one is shown under a name
// derived from its own identifier, so that every device shows the same
// names for the same items. Renaming either ends the clash.

// The name an item shows under beside another of its name: "stem (h).ext"
// for a file (the extension kept; none for a name starting with its only
// dot), "name (h)" for a folder, h being the first `digits` (1 to 16)
// hexadecimal digits of a fixed hash of the identifier.
std::string clashFreeName(const RemoteItem& item, int digits = 6);

// Gives every item of one folder's listing a name no other item of it has
// (compared byte for byte), as said above; the order stays. A derived name
// that is taken too grows two digits at a time.
void separateClashingNames(std::vector<RemoteItem>& items);

// Whether `name` is one separateClashingNames may show the item under (a
// derived name of its own name and identifier, of any length it uses).
bool isClashFreeNameOf(const RemoteItem& item, const std::string& name);

}  // namespace nimbuscrate
