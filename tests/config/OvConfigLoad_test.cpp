// Whole loads from the fixture set in tests/mta/configs/<case>/: each case
// holds config-defaults and config (copied into a fresh root), optionally
// resolv.conf and side files such as keys (copied beside them, mode 0600),
// and "expected": one line per check,
//   error = <exact message>      the load fails with this text
//   <key> = <value>              after a successful load
//   warning ~ <text>             some warning line is exactly the text
//   warnings = <count>           the number of warning lines (checked when
//                                running as root, who owns the copied files)
//   chmod <file> <octal mode>    set before the load
// "${root}" in a text stands for the root directory (with its trailing "/").
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/OvConfig.h"
#include "config/QueueSettingsBuilder.h"
#include "config/SmtpOutPermits.h"
#include "lang/Exception.h"
#include "support/SourceTree.h"

namespace {

namespace fs = std::filesystem;

std::string str(const StringDsc& s) { return std::string(s.pointer, size_t(s.length)); }

// The fixtures beside this file: found from the source path when it is
// absolute, else upwards from the program and from the working directory.
fs::path casesDir()
{
    return findSourceDir(fs::path(__FILE__).parent_path() / "configs");
}

// Runs while the tests are being registered. If the directory is missing, it returns one made-up
// name, which then fails on its missing "expected" file; an empty list would leave no case to
// fail.
std::vector<std::string> caseNames()
{
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(casesDir(), ec))
        return {"fixtures_not_found"};
    for (const auto& entry : fs::directory_iterator(casesDir()))
        if (entry.is_directory())
            names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order; sorting keeps the order of the cases stable.
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as empty text, so callers that care have to test for
// existence first.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes behind the inserted text, so a replacement that contains "what" is not
// expanded again. "what" must not be empty, or the loop would not end.
void replaceAll(std::string& text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string ipText(IpAddress address) { return str(address.toString()); }

// An unknown field gives a text instead of an exception, so a misspelled field in a fixture shows
// up as a mismatch naming it.
std::string fieldOf(const QueueSettings* settings, const std::string& field)
{
    if (field == "max-msg-rate")
        return str(settings->maxMsgRate.value);
    if (field == "backoff-max-msg-rate")
        return str(settings->backoffMaxMsgRate.value);
    if (field == "dkim-sign")
        return settings->dkimSign.value ? "yes" : "no";
    if (field == "dkim-algorithm")
        return str(DKIMOptions::alg2String(settings->dkimOptions.algorithm.value));
    if (field == "max-smtp-out")
        return std::to_string(settings->maxSmtpOut.value);
    if (field == "type")
        return QueueSettings::typeToText(settings->type.value);
    return "unknown field " + field;
}

// The entry of config's own domain map for domain; "none" without one.
std::string settingsOf(const OvConfig& config, const std::string& domain, const std::string& field)
{
    // A configuration without a map and a map without a match both give "none".
    Ptr<DomainPatternMap> map = config.getConfigMap();
    Ptr<Object> found = map ? map->find(CString(domain.c_str())) : Ptr<Object>();
    if (!found)
        return "none";
    Ptr<QueueSettingsObject> settings(found);
    return fieldOf(settings.get(), field);
}

// The value of a key ("name" or "name:argument") of a loaded configuration.
std::string valueOf(const OvConfig& config, const std::string& key)
{
    // Splits at the first colon, so later colons stay in the argument: "has-source:{auth}" gives
    // the name "has-source" and the argument "{auth}". A key without a colon is all name, with an
    // empty argument.
    const size_t colon = key.find(':');
    const std::string name = key.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : key.substr(colon + 1);
    if (name == "host-name")
        return str(config.getHostName());
    if (name == "domain-suffix")
        return str(config.getDomainSuffix());
    if (name == "notify-from")
        return str(config.getNotifyFrom());
    if (name == "log-rotate")
        return std::to_string(config.getLogRotate());
    if (name == "spool-count")
        return std::to_string(config.getSpoolLocations().Count());
    if (name == "total-max-bounce-processor")
        return std::to_string(config.getTotalMaxBounceProcessor());
    if (name == "total-max-feedback-loop-processor")
        return std::to_string(config.getTotalMaxFeedbackLoopProcessor());
    if (name == "name-servers") {
        // Addresses are joined by commas in list order, so the expected line has to give them in
        // that order too.
        std::string out;
        for (IpAddrItem* i = config.getNameServers().First(); i; i = config.getNameServers().Next(i))
            out += (out.empty() ? "" : ",") + ipText(i->address);
        return out;
    }
    if (name == "listeners") {
        // Each listener is written as address:port/source, and the listeners are joined by commas
        // in list order.
        std::string out;
        for (TcpListenerItem* i = config.getSmtpListeners().First(); i; i = config.getSmtpListeners().Next(i))
            out += (out.empty() ? "" : ",") + ipText(i->address.address) + ":" +
                   std::to_string(i->address.getPort()) + "/" + str(i->source);
        return out;
    }
    if (name == "source-hosts") {
        // Each host is written as name@address, again in list order.
        std::string out;
        for (SMTPHostItem* i = config.getSmtpSourceHosts().First(); i; i = config.getSmtpSourceHosts().Next(i))
            out += (out.empty() ? "" : ",") + str(i->hostName) + "@" + ipText(i->address);
        return out;
    }
    if (name == "has-source")
        return config.getNamedSources()->get(CString(arg.c_str())) ? "yes" : "no";
    if (name == "source-max-msg-size") {
        SourceSettings settings = config.getSourceSettings(CString(arg.c_str()));
        return std::to_string(settings.maxMessageSize.value);
    }
    if (name == "local-domain")
        return config.isLocalDomain(CString(arg.c_str())) ? "yes" : "no";
    if (name == "bounce-category") {
        // status;diagnostic
        const size_t semi = arg.find(';');
        Ptr<BounceCategoryPatterns> patterns = config.getBounceCategoryPatterns();
        if (!patterns)
            return "no patterns";
        Ptr<StringObject> category = patterns->getBounceCategory(CString(arg.substr(0, semi).c_str()),
                                                                 CString(arg.substr(semi + 1).c_str()));
        // "none" means that the patterns exist but none of them matched, as opposed to "no
        // patterns" above.
        return category ? str(category->getString()) : "none";
    }
    if (name == "mx-limit") {
        Ptr<Object> found = config.getMxLimits()->find(CString(arg.c_str()));
        return found ? std::to_string(Ptr<MxConnectionLimit>(found)->maxConnections()) : "none";
    }
    if (name == "vmta")
        return config.getVirtualMta(CString(arg.c_str())) ? "yes" : "no";
    if (name == "config") {
        // domain/field
        const size_t slash = arg.find('/');
        return settingsOf(config, arg.substr(0, slash), arg.substr(slash + 1));
    }
    if (name == "queue") {
        // domain/field, as delivery sees it (no virtual MTA)
        const size_t slash = arg.find('/');
        // The empty second argument stands for no virtual MTA. The result is a settings object
        // held by value, so there is no "none" here.
        QueueSettings settings = config.getQueueSettings(CString(arg.substr(0, slash).c_str()), StringDsc());
        return fieldOf(&settings, arg.substr(slash + 1));
    }
    // The returned text differs from a normal expected value, so a mistyped key fails its
    // comparison and is named in the output.
    return "unknown key " + key;
}

// Used for cases without their own resolv.conf, so that their domain and name server do not depend
// on the machine running the test.
const char* const kDefaultResolvConf = "domain example.net\nnameserver 192.0.2.53\n";

// The parameter is the name of one case directory.
class LoadCase : public ::testing::TestWithParam<std::string> {};

// Copies the case into a fresh root, reads its expectations, loads once, then compares the error,
// the current configuration, the values and the warnings. The files must be in place before
// "expected" is read, because its chmod lines act on the copies at once.
TEST_P(LoadCase, LoadsAsExpected)
{
    const fs::path source = casesDir() / GetParam();
    ASSERT_TRUE(fs::exists(source / "expected")) << "missing " << (source / "expected");
    ConfigDir dir;
    const std::string root = dir.root + "/";
    // Either file may be absent, which lets a case load an incomplete root. Only these two have
    // "${root}" replaced; side files are copied as they are.
    for (const char* name : {"config-defaults", "config"}) {
        if (fs::exists(source / name)) {
            std::string text = readFile(source / name);
            replaceAll(text, "${root}", root);
            const std::string path = dir.write(name, text);
            ::chmod(path.c_str(), 0600);
        }
    }
    // Side files of the case (key files and the like) go beside the configuration.
    for (const auto& entry : fs::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        // "expected" is left out of the root, and the other three names are written by their own
        // steps.
        if (name == "expected" || name == "config" || name == "config-defaults" || name == "resolv.conf")
            continue;
        const std::string path = dir.write(name, readFile(entry.path()));
        ::chmod(path.c_str(), 0600);
    }
    const fs::path resolv = source / "resolv.conf";
    const std::string resolvPath =
        dir.write("resolv.conf", fs::exists(resolv) ? readFile(resolv) : std::string(kDefaultResolvConf));

    // Stays empty unless the case has an "error" line, and an empty text demands that the load
    // succeeds.
    std::string expectedError;
    // -1 means that the case gives no count; 0 is a real expectation, namely no warnings at all.
    int expectedWarnings = -1;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> warnings;
    std::istringstream expected(readFile(source / "expected"));
    for (std::string line; std::getline(expected, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // Done before the line is taken apart, so the root can appear in error texts, values and
        // warnings alike.
        replaceAll(line, "${root}", root);
        if (line.rfind("chmod ", 0) == 0) {
            std::istringstream words(line.substr(6));
            std::string file, mode;
            words >> file >> mode;
            // The mode is read as octal, so "0644" becomes 420 decimal. It replaces the 0600 set
            // when the file was copied, and the load further down sees the new mode.
            ASSERT_EQ(0, ::chmod((root + file).c_str(), mode_t(std::stoul(mode, nullptr, 8))));
            continue;
        }
        // " = " is looked for first, so a warning text must not contain it, or the line would be
        // taken for a key and value. Both separators need their surrounding spaces.
        size_t op = line.find(" = ");
        if (op == std::string::npos) {
            op = line.find(" ~ ");
            ASSERT_NE(std::string::npos, op) << "bad line: " << line;
            warnings.push_back(line.substr(op + 3));
            continue;
        }
        const std::string key = line.substr(0, op);
        // Skips the three characters of the separator. The split is at the first one, so a value
        // may itself contain " = ".
        const std::string value = line.substr(op + 3);
        if (key == "error")
            expectedError = value;
        else if (key == "warnings")
            expectedWarnings = std::stoi(value);
        else
            values.emplace_back(key, value);
    }

    // The local addresses are given explicitly, so the outcome does not depend on the interfaces
    // of the machine.
    List<IpAddrItem> local;
    local.Append(new IpAddrItem(IpAddress(SSTR("127.0.0.1"))));
    local.Append(new IpAddrItem(IpAddress(SSTR("192.0.2.10"))));
    local.Append(new IpAddrItem(IpAddress(SSTR("192.0.2.11"))));
    Ptr<CollectingSink> sink(new CollectingSink());

    // A load publishes nothing, whether it succeeds or fails.
    Ptr<OvConfig> running(new OvConfig(CString(root.c_str()), Ptr<FileSystem>(new RealFileSystem())));
    OvConfig::setCurrent(running);

    Ptr<OvConfig> config;
    // Remains empty when nothing is thrown, so the one comparison with expectedError catches both
    // an unexpected failure and an unexpected success.
    std::string error;
    try {
        config = OvConfig::loadConfig(CString(root.c_str()), Ptr<FileSystem>(new RealFileSystem()), local,
                                      Ptr<TraceSink>(sink), CString(resolvPath.c_str()));
    } catch (const Exception& e) {
        error = str(e.getMessage());
    }
    EXPECT_EQ(expectedError, error);
    // Compares the pointers, not the contents: the object published before the load has to be the
    // very same one afterwards.
    EXPECT_EQ(running.get(), OvConfig::getCurrent().get());
    OvConfig::setCurrent(Ptr<const OvConfig>());
    // After a failed load the pointer is still null and the value lines are skipped; the warnings
    // below are checked in either case.
    if (config) {
        for (const auto& [key, value] : values)
            EXPECT_EQ(value, valueOf(*config, key)) << "key " << key;
    }
    for (const std::string& warning : warnings) {
        bool seen = false;
        // The whole line has to match, and one collected line can satisfy several equal
        // expectations. Extra warnings are noticed only through the count.
        for (const std::string& line : sink->lines)
            seen = seen || line == warning;
        EXPECT_TRUE(seen) << "no warning line: " << warning;
    }
    if (expectedWarnings >= 0 && ::geteuid() == 0) {
        // Gathers all warnings for the failure message, since a wrong count alone would not tell
        // which line is extra or absent.
        std::string all;
        for (const std::string& line : sink->lines)
            all += line + "\n";
        EXPECT_EQ(size_t(expectedWarnings), sink->lines.size()) << all;
    }
}

// The directory is read when the tests are registered, so a new case directory becomes a test
// without a change here.
INSTANTIATE_TEST_SUITE_P(Configs, LoadCase, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "max-rate" becomes "max_rate". They must also be unique:
                             // directories "a-b" and "a_b" would collide.
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

}  // namespace
