#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "fileprovider/AutomaticLocalCleanup.h"
#include "fileprovider/FileServer.h"
#include "platform/fileprovider/ReplicatedExtension.h"
#include "shared/session/EncryptedDriveService.h"
#include "shared/session/MappingStore.h"
#include "shared/session/RemoteItem.h"
#include "shared/session/UploadActivityStore.h"

namespace nimbuscrate {

// The extension the system makes for the "nimbuscrate" domain. Item and
// enumerator lookups answer at once from the mapping database; contents,
// thumbnails, create, modify and delete return a progress at once and
// complete exactly once from a task of the environment's pool. Signals to
// the parent folders and the automatic local cleanup follow only a
// successful completion.
class FileProviderExtension final : public fp::ReplicatedExtension,
                                    public std::enable_shared_from_this<FileProviderExtension> {
public:
    // What the extension works with. An empty field other than the server
    // means the process-wide one (the encryption service is looked up at each
    // use, so an encryption client installed later takes effect).
    struct Services {
        std::shared_ptr<FileServer> server;
        std::shared_ptr<EncryptedDriveService> encryption;
        MappingStore* mapping = nullptr;
        std::shared_ptr<UploadActivityStore> uploads;
    };

    // Resets the upload counter and, when the mapping database was migrated,
    // signals the root and every recorded folder so they are listed again.
    FileProviderExtension(fp::ExtensionEnvironment environment, Services services);
    ~FileProviderExtension() override;

    static std::shared_ptr<FileProviderExtension> make(fp::ExtensionEnvironment environment, Services services);

    const fp::Domain& domain() const { return environment_.domain; }

    // Stops the running local cleanups (the upload counter is the process's: see its start).
    void invalidate() override;
    fp::ProgressPtr item(const fp::ItemId& identifier, ItemCompletion done) override;
    fp::EnumeratorPtr enumerator(const fp::ItemId& container, std::optional<fp::Error>& error) override;
    fp::ProgressPtr fetchContents(const fp::ItemId& identifier, std::optional<fp::ItemVersion> requestedVersion,
                                  ContentsCompletion done) override;
    fp::ProgressPtr fetchThumbnails(std::vector<fp::ItemId> identifiers, fp::ThumbnailSize size,
                                    PerThumbnail perItem, Completion done) override;
    fp::ProgressPtr create(fp::ItemPtr itemTemplate, fp::ItemFields fields,
                           std::optional<std::filesystem::path> contents, WriteCompletion done) override;
    fp::ProgressPtr modify(fp::ItemPtr item, fp::ItemVersion baseVersion, fp::ItemFields changedFields,
                           std::optional<std::filesystem::path> contents, WriteCompletion done) override;
    fp::ProgressPtr remove(const fp::ItemId& identifier, fp::ItemVersion baseVersion, Completion done) override;
    // A change create, modify or remove would certainly refuse, known from
    // the mapping database and the account's encryption policy (asked again
    // when the last answer is older than kPolicySeconds): in an account that
    // requires encryption, anything new in a plain folder, any change of a
    // plain item and a move of an encrypted one into a plain folder; in one
    // that does not, anything new in an encrypted folder and any change of
    // an encrypted item; in every account, a plain item into an encrypted
    // folder and a name the drive cannot hold; every change while the
    // account answers as another identity than the one this device knows.
    // None when the item, the folder or the policy is not known (an account
    // in setup or paused, the service out of reach): such a change goes and
    // its own answer tells.
    std::optional<fp::Error> refusalOf(const fp::ProposedChange& change, std::stop_token stop) override;
    // The encryption client reads the library again at the next listing (a
    // plain folder is always read from the server when it is listed).
    void refreshRequested(const fp::ItemId& container) override;
    static constexpr double kPolicySeconds = 30;

    // The modification time to send with new contents: the template's
    // content-modification date when it provides one (even an empty one),
    // else the contents file's, else the template's creation date.
    static std::optional<Date> templateAttributes(const fp::Item& itemTemplate,
                                                  const std::optional<std::filesystem::path>& contents);

    // Thumbnails are asked for at most this many pixels a side: the shorter
    // side of the requested size (so that the thumbnail fits it), at most
    // kMaxThumbnailSide; kDefaultThumbnailSide when the size names none.
    static constexpr int kDefaultThumbnailSide = 256;
    static constexpr int kMaxThumbnailSide = 2048;
    static int thumbnailSide(const fp::ThumbnailSize& size);

    // The cleanups still running (for tests).
    std::size_t runningCleanups() const { return cleanup_.running(); }

private:
    // The folder a container identifier names (root and working set: the
    // root); DesktopError::missingItem when none is stored.
    RemoteItem resolveParent(const fp::ItemId& identifier, std::stop_token stop = {});
    // The stored item of an identifier; an encrypted one the database lacks
    // (its rows went with a listing or a move) is taken from the library.
    std::optional<RemoteItem> storedItem(const fp::ItemId& identifier, std::stop_token stop);
    void signalParent(const std::string& parentID);
    // Where downloads put their contents: the environment's private folder,
    // else one in this program's own data (never the shared temporary
    // directory: a decrypted file and its name stay private).
    std::filesystem::path downloadsFolder() const;
    void scheduleAutomaticLocalCleanup(const RemoteItem& item);
    std::shared_ptr<EncryptedDriveService> encryption() const;
    bool isEncryptionRequired(std::stop_token stop);
    // The policy as last answered when that was less than kPolicySeconds
    // ago, else asked now; none when it cannot be had. The identity error
    // (an account this device cannot trust) is thrown: it refuses for sure.
    std::optional<bool> knownEncryptionPolicy(std::stop_token stop);
    // Throws the error of a certain refusal of the change (see refusalOf).
    void refuseChange(const fp::ProposedChange& change, std::stop_token stop);
    // The folder an identifier names, when stored (the root for the root and the working set).
    std::optional<RemoteItem> storedFolder(const fp::ItemId& identifier);
    // For log lines: the path in the drive of a stored item, or of an
    // encrypted one the library shows (else its identifier), and of a name
    // in a folder.
    std::string pathOf(const fp::ItemId& identifier);
    std::string pathInFolder(const fp::ItemId& folder, const std::string& name);

    RemoteItem createItem(const fp::Item& itemTemplate, const std::optional<std::filesystem::path>& contents,
                          RemoteItem& parent, std::stop_token stop);
    RemoteItem modifyItem(const fp::Item& item, const fp::ItemVersion& baseVersion,
                          const std::optional<std::filesystem::path>& contents, std::string& oldParentID,
                          RemoteItem& newParent, std::stop_token stop);
    void thumbnailFor(const fp::ItemId& identifier, int maxSide, const PerThumbnail& perItem, fp::Progress& progress,
                      std::stop_token stop);

    // Runs a body in a task of the pool; false when the pool no longer takes tasks.
    bool submit(std::function<void(std::stop_token)> body);

    fp::ExtensionEnvironment environment_;
    Services services_;
    AutomaticLocalCleanup cleanup_;
    // The last answer of the encryption policy, when, and from which service.
    std::mutex policyMutex_;
    std::optional<bool> policy_;
    double policyAt_ = 0;
    const EncryptedDriveService* policyService_ = nullptr;
};

}  // namespace nimbuscrate
