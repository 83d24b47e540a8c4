#include "acct/AccountingWriter.h"
#include "acct/VevAuditLogRecordFormatter.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "lang/Format.h"

VevAuditLogWriter::VevAuditLogWriter() = default;

VevAuditLogWriter::~VevAuditLogWriter() = default;

void VevAuditLogWriter::setDirectory(const CString& directory)
{
    Monitor::Synchronizer sync(*this);
    if (_file.isOpen())
        _file.close();
    _directory = directory;
}

bool VevAuditLogWriter::isActive() const
{
    Monitor::Synchronizer sync(*this);
    return !_directory.isEmpty();
}

void VevAuditLogWriter::write(const AccountingInfo& record)
{
    if (!isActive())
        return;
    Ptr<XmlTreeAccountingProcessor> builder(new XmlTreeAccountingProcessor());
    builder->beginStruct(SSTR("acct"));
    record.writeNewAcct(*builder);
    String lines = VevAuditLogRecordFormatter(builder->getTree()).getRecords();
    writeData(lines);
}

void VevAuditLogWriter::writeData(const StringDsc& text)
{
    Monitor::Synchronizer sync(*this);
    if (_directory.isEmpty() || text.isEmpty())
        return;
    NumericTime now = getCurrentUtcTime();
    if (!_file.isOpen() || !sameHour(now, _fileHour)) {
        if (_file.isOpen())
            _file.close();
        String path = fileName(_directory, now);
        // Never through a link planted in the directory.
        _file.open(path, FileOpenWrite | FileOpenAlways | FileOpenAppend | FileOpenNoFollow, nullptr);
        _fileHour = now;
    }
    _file.write(text);
    flushSoonL(*this);
}

void VevAuditLogWriter::flushDue()
{
    writeOut(*this, _file);
}

void VevAuditLogWriter::sync()
{
    Monitor::Synchronizer sync(*this);
    if (_file.isOpen())
        _file.sync();
}

NumericTime VevAuditLogWriter::getCurrentUtcTime() const
{
    return NumericTime::utcTime();
}

bool VevAuditLogWriter::sameHour(const NumericTime& a, const NumericTime& b)
{
    return a.year == b.year && a.month == b.month && a.dayOfMonth == b.dayOfMonth && a.hours == b.hours;
}

String VevAuditLogWriter::fileName(const StringDsc& directory, const NumericTime& utc)
{
    String path(directory);
    if (!directory.endsWith(SSTR("/")))
        path.append('/');
    Format(path, "mta%04d%02d%02d-%02d.log", utc.year, utc.month + 1, utc.dayOfMonth, utc.hours);
    return path;
}
