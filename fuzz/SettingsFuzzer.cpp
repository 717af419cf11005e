// config.dat over arbitrary bytes. Whatever the bytes, reading from a stream
// and from a file agree, and the record read, stored again and read back is
// the same record, read to its end.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "Settings.h"
#include "SettingsFile.h"

using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    Settings fromStream;
    std::istringstream stream(bytes);
    SettingsArchive archive(stream, bytes.size());
    serialize(fromStream, archive);
    check(archive.state() != SettingsArchive::State::Failed, "reading from memory failed");

    const std::filesystem::path file = fuzzing::scratch() / "config.dat";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
        check(static_cast<bool>(out), "cannot write the input file");
    }
    Settings fromFile;
    check(loadSettings(fromFile, file, false).ok, "loading the file failed");
    check(fromFile == fromStream, "file and stream give different records");

    std::string stored;
    {
        Settings copy = fromStream;
        SettingsArchive out(stored);
        serialize(copy, out);
    }
    Settings again;
    std::istringstream storedStream(stored);
    SettingsArchive back(storedStream, stored.size());
    serialize(again, back);
    check(back.state() == SettingsArchive::State::Good, "a stored record does not read whole");
    check(storedStream.peek() == std::char_traits<char>::eof(), "a stored record reads short");
    check(again == fromStream, "a record changes when stored and read again");
    return 0;
}
