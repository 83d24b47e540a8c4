/*
 * Checks at compile time where the library's exception classes sit in the tree, and at run time
 * what their messages, texts, status codes and copies look like. The assertion macros are driven
 * through real failures, and the error they throw is compared with the condition, file and line of
 * the call. The death tests end a child process through die() or std::terminate and match its
 * whole stderr output and the SIGABRT signal. RecordingHandler makes the handler's calls visible
 * there, and through a counter it also shows when a handler is deleted. The handler is
 * process-wide state, so the last test, which installs handlers in the test process itself, ends
 * by setting it back to null.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "lang/Exception.h"
#include "lib/status.h"

namespace {

// Copies by length instead of stopping at a NUL, so the comparison covers the text exactly as its
// length states it.
std::string str(const StringDsc& s) { return std::string(s.pointer, s.length); }

// The places of the library's classes in the tree.
static_assert(std::is_base_of_v<std::exception, Throwable>);
static_assert(std::is_base_of_v<Error, AssertionError>);
// Together with the line above, this keeps a failed assertion out of reach of catch (const
// Exception&); the AssertionErrors test relies on it in its first catch clause.
static_assert(!std::is_base_of_v<Exception, AssertionError>);
static_assert(std::is_base_of_v<RuntimeException, IllegalArgumentException>);
static_assert(std::is_base_of_v<RuntimeException, IllegalStateException>);
static_assert(std::is_base_of_v<IndexOutOfBoundsException, StringIndexOutOfBoundsException>);
static_assert(std::is_base_of_v<IndexOutOfBoundsException, ArrayIndexOutOfBoundsException>);
static_assert(std::is_base_of_v<RuntimeException, IndexOutOfBoundsException>);
static_assert(std::is_base_of_v<RuntimeException, NoSuchElementException>);
static_assert(std::is_base_of_v<RuntimeException, UnsupportedOperationException>);
static_assert(std::is_base_of_v<Exception, RuntimeException>);
static_assert(std::is_base_of_v<Exception, IOException>);
static_assert(std::is_base_of_v<IOException, EOFException>);
static_assert(std::is_base_of_v<IOException, FileNotFoundException>);
static_assert(std::is_base_of_v<IOException, InterruptedIOException>);
static_assert(std::is_base_of_v<IOException, InvalidObjectException>);
static_assert(std::is_base_of_v<IOException, ProtocolException>);
static_assert(std::is_base_of_v<Exception, InterruptedException>);
static_assert(std::is_base_of_v<Exception, ConfigurationException>);
static_assert(std::is_base_of_v<Exception, ParseException>);
static_assert(std::is_base_of_v<Exception, SecurityException>);
// An IOException must stay outside the RuntimeException branch, or handlers for runtime errors
// would start to catch I/O failures as well.
static_assert(!std::is_base_of_v<RuntimeException, IOException>);

struct TextCase {
    const char* name;
    // A reference keeps the dynamic type, so the overrides of the derived class are the ones
    // called; a Throwable by value would slice them off. The objects must outlive the table.
    const Throwable& e;
    const char* message;
    const char* text;  // toString() and what()
};

// getMessage() gives the bare message, while toString() and what() may add to it: "read failed"
// with status 2 becomes "read failed, status = ENOENT". A status without a message uses the class
// name as message. StatusThreadInterrupted adds nothing to the text.
// StringIndexOutOfBoundsException keeps its fixed text even when it was given the message "at 7".
// RuntimeException::withStatus puts the status into the message itself, so both columns are equal
// there.
TEST(ExceptionTest, MessagesAndTexts)
{
    const IOException textOnly("read failed");
    const IOException withStatus("read failed", 2);
    const IOException refused("read failed", 111);
    const IOException statusOnly(5);
    const FileNotFoundException notFound("open x", 2);
    const InterruptedIOException interrupted("I/O interrupted", StatusThreadInterrupted);
    const StringIndexOutOfBoundsException stringIndex;
    const StringIndexOutOfBoundsException stringIndexText("at 7");
    const IndexOutOfBoundsException index;
    const ArrayIndexOutOfBoundsException arrayIndex;
    const RuntimeException runtime = RuntimeException::withStatus("condition variable init failure", 12);
    const IllegalArgumentException illegal("bad value");
    const Throwable bare;
    const ParseException parse(SSTR("Unexpected end"));

    const TextCase cases[] = {
        {"text only", textOnly, "read failed", "read failed"},
        {"with status", withStatus, "read failed", "read failed, status = ENOENT"},
        {"refused", refused, "read failed", "read failed, status = ECONNREFUSED"},
        {"status only", statusOnly, "IOException", "IOException, status = EIO"},
        {"subclass", notFound, "open x", "open x, status = ENOENT"},
        {"interrupted", interrupted, "I/O interrupted", "I/O interrupted"},
        {"string index", stringIndex, "Index out of bounds", "String index out of bounds"},
        {"string index text", stringIndexText, "at 7", "String index out of bounds"},
        {"index", index, "Index out of bounds", "Index out of bounds"},
        {"array index", arrayIndex, "Index out of bounds", "Index out of bounds"},
        {"withStatus", runtime, "condition variable init failure, status = ENOMEM",
         "condition variable init failure, status = ENOMEM"},
        {"illegal", illegal, "bad value", "bad value"},
        {"no message", bare, "", ""},
        {"parse", parse, "Unexpected end", "Unexpected end"},
    };
    // The case name is streamed into each check because all rows fail at the same source lines.
    for (const TextCase& c : cases) {
        EXPECT_EQ(str(c.e.getMessage()), c.message) << c.name;
        EXPECT_EQ(str(c.e.toString()), c.text) << c.name;
        EXPECT_STREQ(c.e.what(), c.text) << c.name;
    }
    // An exception built from text alone still answers getStatus(), with StatusNoStatusCode
    // standing for "none given".
    EXPECT_EQ(textOnly.getStatus(), StatusNoStatusCode);
    EXPECT_EQ(withStatus.getStatus(), 2u);
    EXPECT_EQ(statusOnly.getStatus(), 5u);
}

TEST(ExceptionTest, CopiesAndTheCachedText)
{
    IOException original("disk gone", 5);
    const char* first = original.what();
    EXPECT_STREQ(first, "disk gone, status = EIO");
    // The second call must give the same text again and not append the status a second time.
    EXPECT_STREQ(original.what(), "disk gone, status = EIO");

    IOException copy(original);
    EXPECT_EQ(str(copy.getMessage()), "disk gone");
    EXPECT_EQ(copy.getStatus(), 5u);
    EXPECT_STREQ(copy.what(), "disk gone, status = EIO");
    // Compares addresses, not contents: the copy has to own its text, or its what() pointer would
    // dangle once the original is destroyed.
    EXPECT_NE(copy.what(), original.what());

    // A failure while building the text falls back to the base text.
    struct Failing : Exception {
        // what() is noexcept, so an exception that left it from here would end the process in
        // std::terminate.
        String toString() const override { throw std::bad_alloc(); }
    };
    // The temporary lives until the end of the full expression, so the pointer from what() is
    // still valid while it is compared.
    EXPECT_STREQ(Failing().what(), std::exception().what());

    // Caught through the base classes, the overrides still apply.
    try {
        throw InterruptedIOException("I/O interrupted", StatusThreadInterrupted);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "I/O interrupted");
    }
}

TEST(ExceptionTest, AssertionErrors)
{
    // The text is made of the three arguments: "Assertion failure: ", the message, " at ", then
    // file and line joined by a colon. getMessage() returns only the first part.
    AssertionError e(SSTR("`!length' false"), "src/lang/String.cpp", 47);
    EXPECT_EQ(str(e.getMessage()), "`!length' false");
    EXPECT_EQ(str(e.toString()), "Assertion failure: `!length' false at src/lang/String.cpp:47");
    EXPECT_STREQ(e.what(), "Assertion failure: `!length' false at src/lang/String.cpp:47");

    int line = 0;
    try {
        int lockCount = 0;
        // The assertion must stay on the very next line, because its line number is computed here
        // and compared in the catch clause.
        line = __LINE__ + 1;
        OV_ASSERT(lockCount > 0);
        // Reached only if the assertion did not throw.
        FAIL();
    } catch (const Exception&) {
        // This clause stands first, so it would win if AssertionError ever became an Exception.
        FAIL() << "an AssertionError is not an Exception";
    } catch (const AssertionError& a) {
        EXPECT_STREQ(a.what(), ("Assertion failure: `lockCount > 0' false at tests/lang/Exception_test.cpp:" +
                                std::to_string(line))
                                   .c_str());
    }

    try {
        int _lockCount = 0;
        line = __LINE__ + 1;
        // The formatted values follow the condition text after "; ", so the message carries both
        // the failed check and the value 0 that made it fail.
        OV_ASSERT_MSG(_lockCount > 0, "_lockCount=%d", _lockCount);
        FAIL();
    } catch (const AssertionError& a) {
        EXPECT_EQ(str(a.getMessage()), "`_lockCount > 0' false; _lockCount=0");
        EXPECT_EQ(a.getLine(), line);
        EXPECT_STREQ(a.getFile(), "tests/lang/Exception_test.cpp");
    }

    try {
        line = __LINE__ + 1;
        // The format may stand alone, without arguments, and is then appended as it is.
        OV_ASSERT_MSG(1 + 1 == 3, "no values");
        FAIL();
    } catch (const AssertionError& a) {
        EXPECT_EQ(str(a.getMessage()), "`1 + 1 == 3' false; no values");
    }

    int evaluated = 0;
    OV_ASSERT(++evaluated == 1);  // a passing check, evaluated once
    OV_ASSERT_MSG(++evaluated == 2, "%d", evaluated);
    // The two checks raise the counter to 1 and then 2; a macro that evaluated its condition again
    // would leave a higher number.
    EXPECT_EQ(evaluated, 2);
}

// A handler that reports through its own prefix and announces its end.
class RecordingHandler : public TerminationHandler {
public:
    // The counter belongs to the caller and must outlive the handler, whose destructor writes to
    // it. The death tests pass none, as nothing in them looks at deletion.
    explicit RecordingHandler(int* destroyed = nullptr) : _destroyed(destroyed) {}
    // Writes to stderr because that is the stream EXPECT_EXIT matches. The brackets show where
    // each single call began and ended.
    void writeLog(const CString& text) override { fprintf(stderr, "LOG[%s]\n", text.pointer); }
    void uponTermination() override { fputs("UPON\n", stderr); }
    ~RecordingHandler() override
    {
        if (_destroyed)
            ++*_destroyed;
    }

private:
    int* _destroyed;
};

class ThrowingHandler : public TerminationHandler {
public:
    // Stands for a log that is itself broken; the exception must not get out of the termination
    // code that called it.
    void writeLog(const CString&) override { throw IllegalStateException("log broken"); }
};

// Puts a backslash before each regex metacharacter, so a type name or a parenthesis can be placed
// in a death test pattern and match literally: "f(x)" becomes "f\(x\)".
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// Lets an exception reach a noexcept boundary, which ends in std::terminate.
template <typename F>
void escapeNoexcept(F throwing) noexcept
{
    // The exception cannot leave this noexcept function, so std::terminate runs before any catch
    // clause further out can see it.
    throwing();
}

using ExceptionDeathTest = ::testing::Test;

// GoogleTest runs suites whose name ends in "DeathTest" before the others. Each EXPECT_EXIT
// statement runs in a child process, so the abort and any handler installed there do not touch the
// test process. The anchors ^ and $ make the pattern cover the complete output, so an extra line
// fails the test.
TEST_F(ExceptionDeathTest, DieWithoutHandlerWritesTwoLinesAndAborts)
{
    EXPECT_EXIT(die(IOException("boom", 2)), ::testing::KilledBySignal(SIGABRT),
                "^\\*\\*\\* Fatal exception:\n\\*\\*\\* boom, status = ENOENT\n$");
    EXPECT_EXIT(TerminationHandler::die(IllegalArgumentException("x")), ::testing::KilledBySignal(SIGABRT),
                "^\\*\\*\\* Fatal exception:\n\\*\\*\\* x\n$");
}

TEST_F(ExceptionDeathTest, DieThroughAnInstalledHandler)
{
    // With a handler installed the "*** " prefix is gone: the heading and the text arrive as two
    // writeLog calls, and uponTermination follows them before the abort.
    EXPECT_EXIT(
        {
            TerminationHandler::initialize(new RecordingHandler());
            die(IllegalStateException("state"));
        },
        ::testing::KilledBySignal(SIGABRT), "^LOG\\[Fatal exception:\\]\nLOG\\[state\\]\nUPON\n$");
}

TEST_F(ExceptionDeathTest, UncaughtExceptionsGoThroughTerminate)
{
    // The terminate path names the dynamic type in its heading, unlike die(). typeid gives the
    // implementation's spelling, so the expected name is computed and not written out.
    const std::string type = typeid(IOException).name();
    EXPECT_EXIT(
        {
            TerminationHandler::initialize(nullptr);
            escapeNoexcept([] { throw IOException("lost", 111); });
        },
        ::testing::KilledBySignal(SIGABRT),
        "^\\*\\*\\* Fatal exception \\(" + escaped(type) + "\\):\n\\*\\*\\* lost, status = ECONNREFUSED\n$");
    // An int has neither a type derived from std::exception nor a text, so the heading says
    // "unknown type" and no second line is logged.
    EXPECT_EXIT(
        {
            TerminationHandler::initialize(new RecordingHandler());
            escapeNoexcept([] { throw 42; });
        },
        ::testing::KilledBySignal(SIGABRT), "^LOG\\[Fatal exception \\(unknown type\\)\\]\nUPON\n$");
}

// Its type name grows with the number of template arguments, which is a cheap way to get a name
// longer than the heading may be.
template <int... I>
struct LongNamed : std::exception {};

// Declared without a body because it is used only inside decltype, to turn an integer_sequence
// into the argument list of LongNamed.
template <int... I>
LongNamed<I...> longNamed(std::integer_sequence<int, I...>);

TEST_F(ExceptionDeathTest, TheTerminateLineIsCutAt255Characters)
{
    using Long = decltype(longNamed(std::make_integer_sequence<int, 80>()));
    // Builds the heading as it would be without a limit. In the Itanium mangling the values 0 to 9
    // take 4 characters each and 10 to 79 take 5, so 80 arguments alone add 40 + 350 = 390.
    const std::string full = std::string("Fatal exception (") + typeid(Long).name() + "):";
    // Guards the premise: with a shorter name nothing would be cut and the test would prove
    // nothing.
    ASSERT_GT(full.size(), 255u);
    // The 255 characters count the heading without its "*** " prefix and line end. The closing
    // "):" falls to the cut, and the second line is still written in full.
    EXPECT_EXIT(
        {
            TerminationHandler::initialize(nullptr);
            escapeNoexcept([] { throw Long(); });
        },
        ::testing::KilledBySignal(SIGABRT),
        "^\\*\\*\\* " + escaped(full.substr(0, 255)) + "\n\\*\\*\\* std::exception\n$");
}

TEST(TerminationHandlerTest, LaterInitializeReplacesAndDeletesTheHandler)
{
    int destroyedFirst = 0;
    int destroyedSecond = 0;
    // Kept as a raw pointer for the comparisons below, though initialize takes ownership; once
    // ThrowingHandler is installed it dangles and must not be used.
    RecordingHandler* second = new RecordingHandler(&destroyedSecond);
    TerminationHandler::initialize(new RecordingHandler(&destroyedFirst));
    TerminationHandler::initialize(second);
    EXPECT_EQ(destroyedFirst, 1);
    EXPECT_EQ(TerminationHandler::_handler, second);
    // Deleting the old handler without comparing pointers first would leave the installed one
    // destroyed.
    TerminationHandler::initialize(second);  // the same handler again stays
    EXPECT_EQ(destroyedSecond, 0);

    TerminationHandler::initialize(new ThrowingHandler());
    EXPECT_EQ(destroyedSecond, 1);
    TerminationHandler::doWrite("swallowed");  // its exception goes nowhere
    TerminationHandler::logFatalException(IOException("also swallowed"));

    // Leaves no handler behind, so later tests in this process do not run with the throwing one.
    TerminationHandler::initialize(nullptr);
    EXPECT_EQ(TerminationHandler::_handler, nullptr);
}

}  // namespace
