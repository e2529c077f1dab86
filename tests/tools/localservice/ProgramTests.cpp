// Seed files and the nimbuscrate-localservice program.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/tools/localservice/MultistatusReader.h"
#include "tests/tools/localservice/ServiceClient.h"

namespace nimbuscrate::localservice::testing {
namespace {

// Id of the second drive in the demo seed; the session file written by the program names this
// drive too.
const std::string kDemoDrive = "demo-nimbuscrate";
const char* kXml = "Content-Type: application/xml; charset=utf-8";

// Makes a fresh directory under the system temp path. mkdtemp replaces the trailing XXXXXX in the
// buffer in place, so the returned string is the created directory's path. EXPECT_NE only records
// a failure, so the test carries on even if mkdtemp fails.
std::filesystem::path temporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "localservice-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    return pattern;
}

TEST(localservice_seed, DemoSeedHoldsFoldersTextImagesAndABlob) {
    // Only the seed path is given here; the first field is left empty and the second is zero.
    LocalService service({{}, 0, std::filesystem::path(LOCALSERVICE_DEMO_SEED)});
    auto drives = service.drives();
    // The demo seed yields two drives: a personal one first, then the demo drive.
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].driveType, "personal");
    EXPECT_EQ(drives[1].id, kDemoDrive);

    auto root = service.driveDirectory(kDemoDrive);
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "Documents" / "Welcome.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(root / "Documents" / "Notes"));
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "Documents" / "._Welcome.txt"));
    // The blob's file name is not fixed, so the folder is scanned for any entry with the .nbenc
    // extension.
    bool blob = false;
    for (const auto& entry : std::filesystem::directory_iterator(root / "Documents")) {
        blob = blob || entry.path().extension() == ".nbenc";
    }
    EXPECT_TRUE(blob);
    // libvips must be initialised before any image is loaded; VIPS_INIT returns 0 on success.
    ASSERT_EQ(VIPS_INIT("localservice_tests"), 0);
    auto photo = vips::VImage::new_from_file((root / "Photos" / "Sunset.jpg").c_str());
    EXPECT_EQ(photo.width(), 1280);
    EXPECT_EQ(photo.height(), 853);
    // vips_foreign_find_load picks a loader by sniffing the file's bytes, so a loader name
    // containing "Png" shows the file really holds PNG data, not just a .png name.
    EXPECT_NE(std::string(vips_foreign_find_load((root / "Photos" / "Badge.png").c_str())).find("Png"), std::string::npos);
}

TEST(localservice_seed, Base64URLItemsHoldTheirBytes) {
    auto directory = temporaryDirectory();
    // "-" and "_" are the last two digits of the alphabet; no padding.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"AA", std::string(1, '\0')}, {"_-8", "\xff\xef"}, {"aGVsbG8", "hello"}, {"AAEC", std::string("\x00\x01\x02", 3)},
    };
    // Builds the items array so that case i lands at path "/b" followed by i. For example, case 3
    // becomes {"path": "/b3", "base64url": "aGVsbG8"} and must read back as "hello". A comma goes
    // before every item but the first.
    std::string items;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        items += std::string(i ? "," : "") + R"({"path": "/b)" + std::to_string(i) + R"(", "base64url": ")" +
                 cases[i].first + "\"}";
    }
    auto seed = directory / "seed.json";
    // The temporary ofstream is closed at the end of this statement, so the seed is on disk before
    // LocalService reads it.
    std::ofstream(seed) << R"({"drives": [{"id": "a", "name": "x", "items": [)" + items + "]}]}";
    {
        // Scoped so the service is destroyed before its directory is removed.
        LocalService service({directory / "data", 0, seed});
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            // Binary mode keeps bytes such as '\0' and '\xff' exactly as written, so the
            // comparison is byte-for-byte.
            std::ifstream in(service.driveDirectory("a") / ("b" + std::to_string(i)), std::ios::binary);
            // Streams the encoded input so a failure names the case that broke.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), cases[i].second) << cases[i].first;
        }
    }
    std::filesystem::remove_all(directory);
}

TEST(localservice_seed, MalformedSeedsAreRefused) {
    auto directory = temporaryDirectory();
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{"},
        {"no drives", R"({"accounts": []})"},
        {"drive without id", R"({"drives": [{"name": "x"}]})"},
        {"bad drive id", R"({"drives": [{"id": "../x", "name": "x"}]})"},
        {"escaping item", R"({"drives": [{"id": "a", "name": "x", "items": [{"path": "/../../x", "text": "x"}]}]})"},
        {"relative item", R"({"drives": [{"id": "a", "name": "x", "items": [{"path": "x", "text": "x"}]}]})"},
        {"item of no kind", R"({"drives": [{"id": "a", "name": "x", "items": [{"path": "/x"}]}]})"},
        {"image too large", R"({"drives": [{"id": "a", "name": "x", "items": [{"path": "/x.png", "image": {"width": 99999, "height": 1}}]}]})"},
        {"base64url with a padding sign", R"({"drives": [{"id": "a", "name": "x", "items": [{"path": "/x", "base64url": "AA=="}]}]})"},
        {"base64url with a standard sign", R"({"drives": [{"id": "a", "name": "x", "items": [{"path": "/x", "base64url": "a+b/"}]}]})"},
        {"base64url of a bad length", R"({"drives": [{"id": "a", "name": "x", "items": [{"path": "/x", "base64url": "AAAAA"}]}]})"},
    };
    // Every case overwrites the same seed file; each one must make the constructor throw
    // std::runtime_error, and the case's label is printed on failure.
    for (const auto& [what, text] : cases) {
        auto seed = directory / "seed.json";
        std::ofstream(seed) << text;
        EXPECT_THROW(LocalService({directory / "data", 0, seed}), std::runtime_error) << what;
    }
    // A seed path that does not exist is refused the same way.
    EXPECT_THROW(LocalService({directory / "data", 0, directory / "missing.json"}), std::runtime_error);
    std::filesystem::remove_all(directory);
}

// Runs the program and reads its first line of output.
class RunningProgram {
public:
    // Pipes the child's stdout back to the parent, then blocks until the child prints its first
    // line or closes stdout.
    explicit RunningProgram(std::vector<std::string> arguments) {
        int output[2];
        // output[0] is the read end and output[1] the write end.
        EXPECT_EQ(::pipe(output), 0);
        // Made before the fork: the child only makes system calls.
        std::vector<char*> argv;
        // argv holds pointers into program and arguments, which both live until execv replaces the
        // child's image.
        std::string program = LOCALSERVICE_PROGRAM;
        argv.push_back(program.data());
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        // In the child, stdout becomes the pipe's write end. If execv returns, it failed, and the
        // child exits with 127 without running the parent's cleanup.
        if (pid_ == 0) {
            ::dup2(output[1], STDOUT_FILENO);
            ::close(output[0]);
            ::close(output[1]);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(output[1]);
        // The parent has already closed its own copy of the write end. If the child exits before
        // writing a newline, read returns 0 and the loop ends instead of hanging.
        std::string line;
        char c;
        while (::read(output[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(output[0]);
        // Parsing without exceptions yields a discarded value for a bad or empty line, which
        // callers see through is_object() being false.
        ready = nlohmann::json::parse(line, nullptr, false);
    }
    // Reaps the child if the test did not already stop it.
    ~RunningProgram() {
        if (pid_ > 0 && !stopped_) stop();
    }
    // Sends SIGTERM, then waits for the child and returns the raw wait status for WIFEXITED and
    // WEXITSTATUS.
    int stop() {
        stopped_ = true;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return status;
    }

    nlohmann::json ready;

private:
    pid_t pid_ = -1;
    bool stopped_ = false;
};

TEST(localservice_program, StartsWithTheDemoAccountAndStopsOnSigterm) {
    auto directory = temporaryDirectory();
    auto sessionFile = directory / "session.json";
    RunningProgram program({"--data-dir", (directory / "data").string(), "--write-session", sessionFile.string(),
                            "--rotate-refresh-tokens"});
    ASSERT_TRUE(program.ready.is_object()) << program.ready.dump();
    std::string address = program.ready["address"];
    // rfind with position 0 is a starts-with check.
    EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u);
    std::string caFile = program.ready["caFile"];
    EXPECT_TRUE(std::filesystem::exists(caFile));

    std::ifstream in(sessionFile);
    auto session = nlohmann::json::parse(in);
    std::string accessToken = session["tokens"]["accessToken"];
    std::string refreshToken = session["tokens"]["refreshToken"];
    EXPECT_TRUE(session["tokens"]["expiresAt"].is_number());
    std::string sessionID = session["sessionID"];
    EXPECT_EQ(sessionID.size(), 36u);
    EXPECT_EQ(session["drive"]["id"], kDemoDrive);
    std::string root = session["drive"]["webDAVURL"];

    // The written session works against the running program.
    auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
    CURL* curl = curl_easy_init();
    std::string body;
    // In the libcurl CONNECT_TO form HOST:PORT:TO_HOST:TO_PORT, leaving host and port empty
    // matches every request. Any URL, including the identity host below, therefore connects to the
    // local program, while TLS still checks the URL's name against the CA file.
    curl_slist* connectTo = curl_slist_append(nullptr, ("::127.0.0.1:" + std::to_string(port)).c_str());
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + accessToken).c_str());
    headers = curl_slist_append(headers, "Depth: 1");
    headers = curl_slist_append(headers, kXml);
    curl_easy_setopt(curl, CURLOPT_URL, (root + "/Documents").c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PROPFIND");
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The unary plus turns the captureless lambda into a plain function pointer, as
    // curl_easy_setopt's variadic argument needs. Returning size * count tells curl that every
    // byte was taken.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 207);
    auto entries = readMultistatus(body);
    ASSERT_TRUE(entries.has_value());
    // The count assumes Depth: 1 lists the folder itself plus its four children.
    EXPECT_EQ(entries->size(), 5u);  // the folder, Notes, Welcome.txt, ._Welcome.txt and a blob

    // Refresh tokens rotate when asked.
    body.clear();
    std::string form = "client_id=nimbuscrate-desktop&grant_type=refresh_token&refresh_token=" + refreshToken;
    curl_slist* formHeaders = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    // The same handle is reused. CONNECT_TO still applies, and CUSTOMREQUEST replaces the earlier
    // PROPFIND.
    curl_easy_setopt(curl, CURLOPT_URL, ("https://" + identityHost() + "/realms/nimbuscrate/protocol/openid-connect/token").c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, formHeaders);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    // The same refresh token is posted twice. With --rotate-refresh-tokens the first use succeeds
    // and the second is rejected with 400.
    for (long expected : {200L, 400L}) {
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, expected);
    }
    curl_slist_free_all(formHeaders);
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
    curl_easy_cleanup(curl);

    // SIGTERM must lead to a normal exit with status 0, not death by the signal.
    int exit = program.stop();
    EXPECT_TRUE(WIFEXITED(exit));
    EXPECT_EQ(WEXITSTATUS(exit), 0);
    std::filesystem::remove_all(directory);
}

// Each bad command line must make the program exit with status 2.
TEST(localservice_program, RefusesBadArguments) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--port"}, {"--port", "x"}, {"--port", "70000"}, {"--frobnicate"}}) {
        // Made before the fork: the child only makes system calls.
        std::vector<char*> argv;
        std::string program = LOCALSERVICE_PROGRAM;
        argv.push_back(program.data());
        // The copy is needed because arguments is const while argv needs mutable char pointers.
        auto copy = arguments;
        for (auto& argument : copy) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            // Usage errors go to /dev/null to keep test output quiet; stdout is left as is.
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDERR_FILENO);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << arguments.front();
    }
}

}  // namespace
}  // namespace nimbuscrate::localservice::testing
