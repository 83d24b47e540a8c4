#include "acct/AccountingFiles.h"

#include "io/FileInfo.h"
#include "lang/Format.h"

namespace acctfiles {

Ptr<SecurityAttr const> permissionsOf(const AccountingFileConfig& config)
{
    if (Ptr<SecurityAttr const> p = config.getPermissions())
        return p;
    return Ptr<SecurityAttr const>(new SecurityAttr(config.isWorldReadable() ? 0644 : 0640));
}

bool isSameFile(const BufferedFile& open, Ptr<File> file)
{
    if (!open.isOpen())
        return false;
    try {
        return open.getFileInfo().isSameFileAs(FileInfo::getByName(file->path()));
    } catch (const IOException&) {
        return false;
    }
}

void closeQuietly(BufferedFile& file)
{
    if (!file.isOpen())
        return;
    try {
        file.close();
    } catch (const IOException&) {
    }
}

String failureText(const char* what, const String& path, const Exception& e)
{
    String text(what);
    text.append(path).append(": ").append(e.toString());
    return text;
}

String megabytes(int64_t size)
{
    String text;
    Format(text, "%.1f MB", static_cast<double>(size) / 1048576.0);
    return text;
}

String moveFailedText(const File& from, const File& to, const StringDsc& reason)
{
    String text(SSTR("Error moving "));
    text.append(from.getPath()).append(" to ").append(to.getPath()).append(": ").append(reason);
    return text;
}

String movedText(const File& from, const File& to, const String& summary)
{
    String text(SSTR("Moved "));
    text.append(from.getPath()).append(" to ").append(to.getPath());
    if (!summary.isEmpty())
        text.append(" (").append(summary).append(")");
    return text;
}

}  // namespace acctfiles
