/*
 * Exercises the whole life of a llama-server program: choosing a release asset, downloading and
 * verifying it, unpacking, probing, finding and removing it. The fixture points the release
 * addresses at a local HTTPS server and sends the home folder and PATH to temporary folders, so
 * the code under test sees only what a test has set up. A typical test publishes an archive, calls
 * download_server_bin and then inspects the returned record or error text, the files on disk and
 * the server's request counts. Environment variables and the platform override belong to the whole
 * process, so SetUp must run before any such call.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/archive.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "enrichment/local_constants.hpp"
#include "enrichment/local_models.hpp"
#include "enrichment/local_server_bin.hpp"
#include "local_test_support.hpp"
#include "support/https_server.hpp"

namespace vantoria::enrichment::local {
namespace {

namespace fs = std::filesystem;
using local_test::TempDir;
using nlohmann::json;
using test_support::HttpsServer;

// Builds a tar.gz or zip with Debian's Python. Members: {"name", "type": file|dir|symlink|
// hardlink|fifo, "data", "mode", "target"}.
void make_archive(const fs::path& path, const json& members) {
  // The member list travels in a JSON file, so names such as ../../x reach Python unchanged and
  // need no shell quoting. File modes written in octal in C++ arrive there as decimal numbers with
  // the same bits.
  TempDir work;
  local_test::write_file(work.path() / "members.json", members.dump());
  // The ending of the output name picks the format. A zip entry keeps its Unix type and mode in
  // the upper 16 bits of external_attr, and a symlink's target is stored as its content. Tar has
  // own types for links and fifos. Names are stored exactly as given, so that archives with
  // climbing or absolute paths can be built.
  local_test::write_file(work.path() / "make.py", R"(
import io, json, sys, tarfile, zipfile
out, members = sys.argv[1], json.load(open(sys.argv[2]))
if out.endswith(".zip"):
    with zipfile.ZipFile(out, "w") as z:
        for m in members:
            info = zipfile.ZipInfo(m["name"])
            kind = {"symlink": 0o120000, "dir": 0o040000}.get(m.get("type"), 0o100000)
            info.external_attr = (kind | m.get("mode", 0o644)) << 16
            z.writestr(info, m.get("target", m.get("data", "")))
else:
    with tarfile.open(out, "w:gz") as t:
        for m in members:
            info = tarfile.TarInfo(m["name"])
            kind = m.get("type", "file")
            info.mode = m.get("mode", 0o644)
            data = m.get("data", "").encode()
            if kind == "dir": info.type = tarfile.DIRTYPE
            elif kind == "symlink": info.type, info.linkname = tarfile.SYMTYPE, m["target"]
            elif kind == "hardlink": info.type, info.linkname = tarfile.LNKTYPE, m["target"]
            elif kind == "fifo": info.type = tarfile.FIFOTYPE
            else: info.size = len(data)
            t.addfile(info, io.BytesIO(data) if kind == "file" else None)
)");
  // The interpreter is named by its full path because the fixture has reduced PATH to a temporary
  // folder.
  const std::string cmd = "/usr/bin/python3 '" + (work.path() / "make.py").string() + "' '" + path.string() + "' '" +
                          (work.path() / "members.json").string() + "'";
  // A failed ASSERT leaves only this helper; the calling test records the failure but runs on.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Returns the paths of files and folders below root, relative to it. A missing root gives an empty
// list, because the error code overload yields an end iterator where the other would throw. Links
// to folders are listed but not entered.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    out.push_back(it->path().lexically_relative(root).string());
  // The order of directory iteration is unspecified, so the list is sorted to be comparable with
  // literals.
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kTag = "b1234";
const std::string kAsset = "llama-b1234-bin-ubuntu-x64.tar.gz";
const std::string kVulkanAsset = "llama-b1234-bin-ubuntu-vulkan-x64.tar.gz";
std::string fake_program() { return local_test::read_file(local_test::fake_server()); }

// GoogleTest builds a new fixture for each test, so routes, request counts and temporary folders
// are not carried over from one test to the next.
class LocalServerBin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VANTORIA_LLAMA_API_URL", (server.base_url() + "/api").c_str(), 1);
    ::setenv("VANTORIA_LLAMA_RELEASES_URL", (server.base_url() + "/site").c_str(), 1);
    ::setenv("VANTORIA_ANPR_CA_BUNDLE", server.ca_bundle_path().c_str(), 1);
    ::setenv("PATH", path_dir.path().c_str(), 1);  // no llama-server, no nvidia-smi
    ::unsetenv("VANTORIA_LLAMA_SERVER");
    local_test::use_home(home.path());
    // Pins the platform, so that asset names such as ubuntu-x64 do not depend on the machine
    // running the tests.
    set_platform_for_tests(std::pair<std::string, std::string>{"Linux", "x86_64"});
    bin_dir = home.path() / ".vantoria" / "bin";
  }
  // The override outlives the fixture object, so it has to be cleared here or later tests would
  // still see it.
  void TearDown() override { set_platform_for_tests(std::nullopt); }

  // Serves `members` as the release asset, with the digest the release record publishes.
  void publish(const json& members, const std::string& asset = kAsset, std::optional<std::string> digest = {},
               bool publish_digest = true) {
    const fs::path archive = work.path() / asset;
    make_archive(archive, members);
    const std::string bytes = local_test::read_file(archive);
    json assets = json::array();
    // The recorded URL is deliberately useless: the installer has to build the download address
    // from the releases base, the tag and the asset name, which is the route set up below.
    json entry = {{"name", asset}, {"browser_download_url", "ignored"}};
    // By default the digest is the archive's real hash. A caller can pass another to provoke a
    // mismatch, or leave the entry without any.
    if (publish_digest) entry["digest"] = "sha256:" + digest.value_or(files::sha256_file(archive));
    assets.push_back(entry);
    const json release = {{"tag_name", kTag}, {"assets", assets}};
    // The same record answers for the newest release and for the named tag, so a download works
    // with or without a tag argument.
    server.route("/api/repos/ggml-org/llama.cpp/releases/latest",
                 {.body = release.dump(), .content_type = "application/json"});
    server.route("/api/repos/ggml-org/llama.cpp/releases/tags/" + kTag,
                 {.body = release.dump(), .content_type = "application/json"});
    server.route("/site/ggml-org/llama.cpp/releases/download/" + kTag + "/" + asset, {.body = bytes});
  }
  // A small but complete release: the program in a subfolder, a library and a relative link to it
  // that stays inside the tree. The program is stored as 0700, so its mode after installation
  // shows what the installer sets.
  json program_members(const std::string& data) {
    return json::array({{{"name", "build"}, {"type", "dir"}},
                        {{"name", "build/bin/llama-server"}, {"data", data}, {"mode", 0700}},
                        {{"name", "build/bin/libllama.so.1"}, {"data", "lib"}},
                        {{"name", "build/bin/libllama.so"}, {"type", "symlink"}, {"target", "libllama.so.1"}}});
  }
  // Returns the error text, or "no error" when f succeeds, so that an unexpected success fails the
  // text comparison. Exceptions that are not a RuntimeError pass through and fail the test.
  std::string details_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const RuntimeError& e) {
      return e.what();
    }
    return "no error";
  }

  HttpsServer server;
  TempDir home, path_dir, work;
  fs::path bin_dir;
};

TEST_F(LocalServerBin, InstallsAVerifiedReleaseThatTheSearchThenFinds) {
  publish(program_members(fake_program()));
  const auto result = download_server_bin();
  const fs::path install = bin_dir / ("llama-" + kTag + "-cpu");
  const std::string program = (install / "build" / "bin" / "llama-server").string();
  // Comparing dumps of ordered JSON also fixes the order of the keys, not just their values.
  EXPECT_EQ(result.dump(),
            nlohmann::ordered_json({{"path", program}, {"variant", "cpu"}, {"tag", kTag}, {"note", ""}}).dump());
  EXPECT_EQ(local_test::read_file(bin_dir / "llama_server_path.txt"), program);
  EXPECT_EQ(find_server_bin(), program);
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
  EXPECT_EQ(listing(install), (std::vector<std::string>{"build", "build/bin", "build/bin/libllama.so",
                                                        "build/bin/libllama.so.1", "build/bin/llama-server"}));
  // Seven entries: the marker file, the install folder and the five paths listed inside it.
  EXPECT_EQ(listing(bin_dir).size(), 7u) << "the marker and the install folder, no staging left";

  // A working program exists: nothing is asked.
  const auto requests = server.targets().size();
  EXPECT_EQ(download_server_bin().dump(),
            nlohmann::ordered_json(
                {{"path", program}, {"variant", "existing"}, {"tag", nullptr}, {"note", "already available"}})
                .dump());
  EXPECT_EQ(server.targets().size(), requests);

  // force with a given tag downloads again; the digest comes from that tag's record.
  download_server_bin("cpu", kTag, true);
  // The first install went through the record of the latest release, so the tag's own record has
  // been asked for once, while the asset has been fetched twice.
  EXPECT_EQ(server.hits("/api/repos/ggml-org/llama.cpp/releases/tags/" + kTag), 1);
  EXPECT_EQ(server.hits("/site/ggml-org/llama.cpp/releases/download/" + kTag + "/" + kAsset), 2);

  // Measured before the removal, because freed_bytes must equal the size of the folder that is
  // about to go.
  const auto size = dir_size(bin_dir);
  EXPECT_GT(size, 0);
  EXPECT_EQ(remove_server_bin().dump(),
            nlohmann::ordered_json({{"removed", {bin_dir.string()}}, {"freed_bytes", size}, {"dir", bin_dir.string()}})
                .dump());
  // With the marker and program gone, the search falls back to the bare name. A second removal
  // reports an empty list and no error.
  EXPECT_EQ(find_server_bin(), "llama-server");
  EXPECT_EQ(remove_server_bin()["removed"], nlohmann::ordered_json::array());
}

TEST_F(LocalServerBin, CandidatesFallBackInOrderAndEveryFailureIsListed) {
  // An nvidia-smi on PATH that exits with 0 makes the automatic choice try vulkan before cpu. The
  // first then fails for want of a digest and the second because its program exits with 1 and
  // prints nothing; both reasons must appear, in the order tried.
  local_test::write_file(path_dir.path() / "nvidia-smi", "#!/bin/sh\nexit 0\n");
  fs::permissions(path_dir.path() / "nvidia-smi", fs::perms(0755));
  publish(program_members("#!/bin/sh\nexit 1\n"));  // only the cpu asset has a digest
  EXPECT_EQ(details_of([] { download_server_bin(); }),
            "could not obtain llama-server (linux/x64); build from source and set VANTORIA_LLAMA_SERVER. Details: "
            "vulkan: no SHA-256 published for " +
                kVulkanAsset +
                "; refusing to install it; "
                "cpu: binary failed to run (missing runtime libs?)");

  // A variant that is named outright is the only candidate, so there is no fallback to cpu. The
  // escaped bytes are the UTF-8 form of a long dash.
  EXPECT_EQ(details_of([] { download_server_bin("cuda", kTag); }),
            "could not obtain llama-server (linux/x64); build from source and set VANTORIA_LLAMA_SERVER. Details: "
            "cuda: no prebuilt CUDA build for Linux \xE2\x80\x94 build llama.cpp from source for CUDA speed");
  // There is no such asset for Linux, so the attempt ends before the release record is requested.
  EXPECT_EQ(server.hits("/api/repos/ggml-org/llama.cpp/releases/tags/" + kTag), 0);
}

TEST_F(LocalServerBin, UnverifiedOrEscapingArchivesInstallNothing) {
  struct Case {
    std::string what;
    json members;
    std::optional<std::string> digest;
    bool publish_digest;
    std::string detail;
  };
  // A working program goes into most of the archives, so that a refusal can only come from the
  // other member or from the digest.
  const json program = {{"name", "llama-server"}, {"data", fake_program()}, {"mode", 0755}};
  // A member is refused whether it leaves the folder by its own name or by way of a link.
  // "a/../../../escaped" starts inside but ends two levels above the root, and the "up" link would
  // carry the next member out although that member's name looks harmless. Each case names a
  // fragment of the reason it must fail with, so a refusal on other grounds does not pass.
  const std::vector<Case> cases = {
      {"digest mismatch", json::array({program}), std::string(64, '0'), true, "SHA-256 mismatch"},
      {"no digest", json::array({program}), {}, false, "no SHA-256 published"},
      {"no program", json::array({{{"name", "README"}, {"data", "x"}}}), {}, true, "llama-server not in archive"},
      {"parent", json::array({program, {{"name", "../../escaped"}, {"data", "x"}}}), {}, true, "outside"},
      {"nested parent", json::array({program, {{"name", "a/../../../escaped"}, {"data", "x"}}}), {}, true, "outside"},
      {"absolute link",
       json::array({program, {{"name", "l"}, {"type", "symlink"}, {"target", "/tmp"}}}),
       {},
       true,
       "absolute"},
      {"climbing link",
       json::array(
           {{{"name", "up"}, {"type", "symlink"}, {"target", "../.."}}, {{"name", "up/escaped"}, {"data", "x"}}}),
       {},
       true,
       "climbs"},
      {"hard link out",
       json::array({program, {{"name", "h"}, {"type", "hardlink"}, {"target", "../../.bashrc"}}}),
       {},
       true,
       "outside"},
      {"fifo", json::array({program, {{"name", "p"}, {"type", "fifo"}}}), {}, true, "special file"},
  };
  for (const auto& c : cases) {
    publish(c.members, kAsset, c.digest, c.publish_digest);
    // Forced, so that a program already found could not end the call before the archive is looked
    // at.
    const std::string details = details_of([] { download_server_bin("cpu", std::nullopt, true); });
    EXPECT_NE(details.find("Details: cpu: "), std::string::npos) << c.what << ": " << details;
    EXPECT_NE(details.find(c.detail), std::string::npos) << c.what << ": " << details;
    // The folder itself may be created, but a refused archive must leave no marker, install folder
    // or staging folder in it.
    EXPECT_EQ(listing(bin_dir), std::vector<std::string>{}) << c.what;
    // Looks at the whole home, since a member that climbed out could land beside bin_dir, where
    // the check above would miss it.
    EXPECT_EQ(listing(home.path()), (std::vector<std::string>{".vantoria", ".vantoria/bin"})) << c.what;
  }
}

TEST_F(LocalServerBin, ReleaseTagsThatCouldChangeAPathAreRefused) {
  // The tag becomes part of the install folder's name and of the download address, so one with
  // slashes and dots could lead elsewhere. The variant is part of that folder's name too and is
  // held to the same rule below.
  const json release = {{"tag_name", "../../x"}, {"assets", json::array()}};
  server.route("/api/repos/ggml-org/llama.cpp/releases/latest", {.body = release.dump()});
  const auto details = details_of([] { download_server_bin("cpu"); });
  EXPECT_NE(details.find("cpu: refused release tag or variant"), std::string::npos) << details;
  EXPECT_NE(details_of([] { download_server_bin("../cpu", kTag); }).find("Details: ../cpu: refused"),
            std::string::npos);
  // Dots are fine within a word, as in v1.2_rc-3, but "." and ".." alone are folder references and
  // are refused, as are slashes, spaces and the empty word.
  for (const auto& [word, ok] : std::vector<std::pair<std::string, bool>>{{"b1234", true},
                                                                          {"v1.2_rc-3", true},
                                                                          {"", false},
                                                                          {".", false},
                                                                          {"..", false},
                                                                          {"a/b", false},
                                                                          {"a b", false}})
    EXPECT_EQ(safe_word(word), ok) << word;
  // Setting the route again replaces the earlier answer. Called directly, the lookup reports an
  // HTTP failure as OSError; download_server_bin instead gathers its failures into one
  // RuntimeError.
  server.route("/api/repos/ggml-org/llama.cpp/releases/latest", {.status = 503});
  EXPECT_THROW(resolve_latest_llama_tag(), OSError);
}

TEST_F(LocalServerBin, ProgramSearchOrder) {
  EXPECT_EQ(find_server_bin(), "llama-server");
  // A path given by the caller comes back even though nothing exists there; an empty one counts as
  // not given.
  EXPECT_EQ(find_server_bin(std::string("/no/such/program")), "/no/such/program");
  EXPECT_EQ(find_server_bin(std::string()), "llama-server");
  const fs::path on_path = path_dir.path() / "llama-server";
  local_test::write_file(on_path, "#!/bin/sh\n");
  fs::permissions(on_path, fs::perms(0755));
  EXPECT_EQ(find_server_bin(), on_path.string());
  const fs::path marked = work.path() / "marked-server";
  local_test::write_file(marked, "x");
  // The marker's text is trimmed before use, so spaces and a final newline do not spoil the path.
  // A marked program goes before one on PATH.
  local_test::write_file(bin_dir / "llama_server_path.txt", "  " + marked.string() + "\n");
  EXPECT_EQ(find_server_bin(), marked.string());
  ::setenv("VANTORIA_LLAMA_SERVER", (work.path() / "missing").c_str(), 1);
  // A variable that names a missing file is passed over and the marker decides. Once it names an
  // existing file, as below, it wins over the marker.
  EXPECT_EQ(find_server_bin(), marked.string());
  ::setenv("VANTORIA_LLAMA_SERVER", on_path.c_str(), 1);
  EXPECT_EQ(find_server_bin(), on_path.string());
  ::unsetenv("VANTORIA_LLAMA_SERVER");
  local_test::write_file(bin_dir / "llama_server_path.txt", "");
  // An empty marker counts as none, so the search moves on to PATH.
  EXPECT_EQ(find_server_bin(), on_path.string());
}

TEST_F(LocalServerBin, VersionProbe) {
  struct Case {
    std::string script;
    bool runs;
  };
  // A program counts as running if it exits with 0, or if it prints the word "version" in any
  // letter case to either stream, even with a failing exit code. A loader error has neither and is
  // turned down.
  const std::vector<Case> cases = {{"#!/bin/sh\nexit 0\n", true},
                                   {"#!/bin/sh\necho 'llama VERSION 9'\nexit 3\n", true},
                                   {"#!/bin/sh\necho 'Version' >&2\nexit 1\n", true},
                                   {"#!/bin/sh\necho 'error while loading shared libraries'\nexit 127\n", false}};
  for (const auto& c : cases) {
    const fs::path p = work.path() / "probe";
    local_test::write_file(p, c.script);
    fs::permissions(p, fs::perms(0755));
    EXPECT_EQ(server_bin_runs(p.string()), c.runs) << c.script;
  }
  local_test::write_file(work.path() / "not-executable", "#!/bin/sh\nexit 0\n");
  // A file without execute permission and a missing file both give false, not an exception, so
  // callers need no handler for them.
  EXPECT_FALSE(server_bin_runs((work.path() / "not-executable").string()));
  EXPECT_FALSE(server_bin_runs((work.path() / "missing").string()));
}

TEST_F(LocalServerBin, PlatformTables) {
  using A = std::pair<std::optional<std::string>, std::string>;
  // The result pairs an asset name with a note. Without a name the note says why there is none;
  // with one it may carry advice, as for CUDA on Windows.
  EXPECT_EQ(llama_asset("b1", "linux", "x64", "cpu"), A("llama-b1-bin-ubuntu-x64.tar.gz", ""));
  EXPECT_EQ(llama_asset("b1", "linux", "arm64", "vulkan"), A("llama-b1-bin-ubuntu-vulkan-arm64.tar.gz", ""));
  // An unknown variant on Linux gets the plain cpu build, whereas cuda gets none. On Windows
  // vulkan falls back to the cpu build in the same way, and macOS ignores the variant.
  EXPECT_EQ(llama_asset("b1", "linux", "x64", "other"), A("llama-b1-bin-ubuntu-x64.tar.gz", ""));
  EXPECT_FALSE(llama_asset("b1", "linux", "x64", "cuda").first);
  EXPECT_EQ(llama_asset("b1", "darwin", "arm64", "cuda"), A("llama-b1-bin-macos-arm64.tar.gz", ""));
  EXPECT_EQ(llama_asset("b1", "windows", "x64", "cuda"),
            A("llama-b1-bin-win-cuda-13.3-x64.zip", "may also need cudart-llama-bin-win-cuda-*.zip on PATH"));
  EXPECT_EQ(llama_asset("b1", "windows", "x64", "vulkan"), A("llama-b1-bin-win-cpu-x64.zip", ""));
  EXPECT_EQ(llama_asset("b1", "freebsd", "x64", "cpu"), A(std::nullopt, "unsupported platform freebsd/x64"));

  using V = std::vector<std::string>;
  // The last argument says whether an NVIDIA GPU is present. It matters only for "auto", where it
  // puts a GPU build ahead of cpu on Linux and Windows; systems other than these two get metal.
  EXPECT_EQ(candidate_variants("linux", "auto", true), (V{"vulkan", "cpu"}));
  EXPECT_EQ(candidate_variants("linux", "auto", false), (V{"cpu"}));
  EXPECT_EQ(candidate_variants("windows", "auto", true), (V{"cuda", "cpu"}));
  EXPECT_EQ(candidate_variants("windows", "auto", false), (V{"cpu"}));
  EXPECT_EQ(candidate_variants("darwin", "auto", true), (V{"metal"}));
  EXPECT_EQ(candidate_variants("freebsd", "auto", false), (V{"metal"}));
  EXPECT_EQ(candidate_variants("linux", "cuda", true), (V{"cuda"}));

  // System names are lowercased and the common machine names are mapped to two short forms; an
  // unknown machine such as i686 passes through unchanged.
  for (const auto& [machine, arch] : std::vector<std::pair<std::string, std::string>>{
           {"AMD64", "x64"}, {"x86_64", "x64"}, {"aarch64", "arm64"}, {"ARM64", "arm64"}, {"i686", "i686"}}) {
    set_platform_for_tests(std::pair<std::string, std::string>{"Windows", machine});
    EXPECT_EQ(os_arch(), (std::pair<std::string, std::string>{"windows", arch}));
  }
  const int port = free_port();
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
}

TEST_F(LocalServerBin, TreeSearchAndArchivesUnpackInsideTheirFolder) {
  local_test::write_file(work.path() / "t" / "a" / "deep" / "llama-server", "1");
  local_test::write_file(work.path() / "t" / "b" / "llama-server.exe", "2");
  EXPECT_EQ(find_in_tree((work.path() / "t" / "a").string(), "llama-server"),
            (work.path() / "t" / "a" / "deep" / "llama-server").string());
  // The .exe file was found while it stood alone. With both present the exact name wins.
  local_test::write_file(work.path() / "t" / "b" / "llama-server", "3");
  EXPECT_EQ(find_in_tree((work.path() / "t" / "b").string(), "llama-server"),
            (work.path() / "t" / "b" / "llama-server").string());
  local_test::write_file(work.path() / "w" / "llama-server.exe", "4");
  EXPECT_EQ(find_in_tree((work.path() / "w").string(), "llama-server"),
            (work.path() / "w" / "llama-server.exe").string());
  EXPECT_FALSE(find_in_tree((work.path() / "none").string(), "llama-server"));

  // Zip: names made relative, permissions not taken, links become plain files.
  const fs::path zip = work.path() / "x.zip";
  // In contrast to the tar installs above, climbing and absolute names in a zip are not refused
  // but reduced to a path inside the folder: "../../a.txt" becomes a.txt and "/abs/b.txt" becomes
  // abs/b.txt.
  make_archive(zip, json::array({{{"name", "../../a.txt"}, {"data", "A"}, {"mode", 0777}},
                                 {{"name", "/abs/b.txt"}, {"data", "B"}},
                                 {{"name", "c/./d.txt"}, {"data", "D"}},
                                 {{"name", "link"}, {"type", "symlink"}, {"target", "/etc/passwd"}}}));
  const fs::path out = work.path() / "zip-out";
  fs::create_directories(out);
  vantoria::archives::unpack_zip(zip.string(), out.string());
  EXPECT_EQ(listing(out), (std::vector<std::string>{"a.txt", "abs", "abs/b.txt", "c", "c/d.txt", "link"}));
  // The link's target ends up as the text of an ordinary file, so opening it cannot lead out of
  // the folder.
  EXPECT_EQ(local_test::read_file(out / "link"), "/etc/passwd");
  EXPECT_FALSE(fs::is_symlink(out / "link"));
  // The entry was stored as 0777, yet no execute bit may survive. A program unpacked from a zip
  // therefore needs its permission set separately.
  EXPECT_EQ(fs::status(out / "a.txt").permissions() & fs::perms(0111), fs::perms::none);

  // Tar: permission rules.
  const fs::path tar = work.path() / "y.tar.gz";
  // 04777 becomes 0755: the set-user-ID bit and the write bits for group and others are dropped.
  // 0640 is already strict enough and stays. 0077 comes out as 0644, without execute bits and with
  // read and write added for the owner. The leading slash of "/suid" is simply removed.
  make_archive(tar, json::array({{{"name", "/suid"}, {"data", "s"}, {"mode", 04777}},
                                 {{"name", "private"}, {"data", "p"}, {"mode", 0640}},
                                 {{"name", "odd"}, {"data", "o"}, {"mode", 0077}}}));
  const fs::path tout = work.path() / "tar-out";
  fs::create_directories(tout);
  vantoria::archives::unpack_tar(tar.string(), tout.string());
  EXPECT_EQ(fs::status(tout / "suid").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(tout / "private").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(tout / "odd").permissions(), fs::perms(0644));
}

}  // namespace
}  // namespace vantoria::enrichment::local
