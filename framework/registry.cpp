/*
 * Keeps a tree of keys in memory as a flat map from folded full path to key, and mirrors the whole
 * map to one text file. Key and value calls first make sure the file has been loaded, then take
 * m_lock, shared to read and exclusive to change. Helpers ending in Locked expect that lock to be
 * held already; it is not recursive, so a method holding it must not call one that locks. A change
 * edits the map and ends in SaveLocked, which rewrites the file or, inside a batch, just marks the
 * store dirty.
 */
#include "framework/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

// File layout, one record a line:
//   URVO-REGISTRY 1
//   [CLSID\{...}]          a key (full path)
//   S name=text            REG_SZ
//   D name=0000abcd        REG_DWORD, 8 hex digits
//   B name=0a0b0c          REG_BINARY, two hex digits a byte
// Names, texts and key paths escape '%', '=', '[', ']', line breaks and
// other control characters as %XX, so any UTF-8 text survives a round trip.
static const char kMagic[] = "URVO-REGISTRY 1";

// Folds ASCII letters only, byte for byte, so the length never changes; EnumKeys relies on that
// when it cuts a folded prefix off an unfolded name. Names differing in the case of a non-ASCII
// letter stay distinct.
static std::string Fold(const std::string &s) {
  std::string r = s;
  for (char &c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

// Trims separators so "A\\B\" and "A\B" are one key.
static std::string NormaliseKey(const std::string &key) {
  std::string r;
  for (char c : key) {
    // A separator is kept only after another character: "\A\\B\" ends up as "A\B". A path of
    // nothing but separators becomes empty, which the changing calls reject and the reading calls
    // never find.
    if (c == '\\' && (r.empty() || r.back() == '\\')) continue;
    r.push_back(c);
  }
  while (!r.empty() && r.back() == '\\') r.pop_back();
  return r;
}

static std::string Escape(const std::string &s) {
  std::string r;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass the test for control
  // characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == '%' || c == '=' || c == '[' || c == ']') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      r += buf;
    } else {
      r.push_back(char(c));
    }
  }
  return r;
}

static int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static bool Unescape(const std::string &s, std::string *out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Two digits must follow the sign. In "%4" i + 2 equals the size and the text is refused;
    // "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= s.size()) return false;
    int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(char(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// An empty text is valid and gives no bytes, so an empty binary value can be read back; an odd
// number of digits is refused.
static bool ParseHexBytes(const std::string &s, std::vector<BYTE> *out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = Hex(s[i]), lo = Hex(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(BYTE(hi * 16 + lo));
  }
  return true;
}

CRegistry &CRegistry::Instance() {
  static CRegistry s_registry;
  return s_registry;
}

namespace {
// Null stands for Instance(), so a thread that never opened a scope needs no set-up.
thread_local CRegistry *t_pBound = nullptr;
}  // namespace

CRegistry &CRegistry::Current() { return t_pBound ? *t_pBound : Instance(); }

// The previous binding is saved here and put back by the destructor. Scopes must therefore end in
// reverse order, on the thread that made them, since t_pBound is per thread.
CRegistry::CScope::CScope(CRegistry *pRegistry) : m_pPrevious(t_pBound) { t_pBound = pRegistry; }

CRegistry::CScope::~CScope() { t_pBound = m_pPrevious; }

std::string CRegistry::DefaultPath() {
  // This variable names the file itself, the two below a folder to build on. A variable set to an
  // empty text counts as unset.
  if (const char *p = std::getenv("URVO_REGISTRY"); p && *p) return p;
  if (const char *p = std::getenv("XDG_CONFIG_HOME"); p && *p) return std::string(p) + "/urvo/registry";
  if (const char *p = std::getenv("HOME"); p && *p) return std::string(p) + "/.config/urvo/registry";
  return "";
}

CRegistry::CRegistry() = default;

// Loads the default file on first use. It takes m_lock itself, so callers run it before locking.
// The load's result is dropped here, but a failure stays recorded in m_bCorrupt and m_strError.
void CRegistry::EnsureOpen() const {
  {
    std::shared_lock lock(m_lock);
    if (m_bOpened) return;
  }
  std::unique_lock lock(m_lock);
  // Checked again because another thread may have opened the store between the release of the
  // shared lock and this one; loading twice would discard its changes.
  if (m_bOpened) return;
  const_cast<CRegistry *>(this)->LoadLocked(DefaultPath());
}

HRESULT CRegistry::Open(const std::string &path) {
  std::unique_lock lock(m_lock);
  return LoadLocked(path);
}

std::string CRegistry::Path() const {
  EnsureOpen();
  std::shared_lock lock(m_lock);
  return m_strPath;
}

std::string CRegistry::LastError() const {
  std::shared_lock lock(m_lock);
  return m_strError;
}

HRESULT CRegistry::LoadLocked(const std::string &path) {
  // Set even when the load fails, so that later calls do not retry, and so that a store opened on
  // an explicit path is not replaced by the default one.
  m_bOpened = true;
  m_bCorrupt = false;
  m_strPath = path;
  m_strError.clear();
  m_Keys.clear();

  if (path.empty()) {
    m_bCorrupt = true;  // refuses changes: there is nowhere to keep them
    m_strError = "no registry location: URVO_REGISTRY, XDG_CONFIG_HOME and HOME are all unset";
    return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  struct stat st {};
  // Only a file that does not exist counts as an empty registry. Any other stat failure goes on to
  // the open below, which reports it and blocks changes.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return S_OK;  // nothing registered yet
  std::ifstream in(path, std::ios::binary);
  if (!in || S_ISDIR(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) errno = EISDIR;
    m_bCorrupt = true;
    m_strError = "registry " + path + ": cannot be read (" + std::strerror(errno) + ")";
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  // Parsed into a local map, so a failure half way leaves m_Keys empty instead of partly filled.
  std::map<std::string, CKey> keys;
  std::string line;
  size_t lineNo = 0;
  CKey *current = nullptr;
  auto fail = [&](const std::string &why) {
    m_bCorrupt = true;
    m_strError = "registry " + path + ": line " + std::to_string(lineNo) + ": " + why;
    return HRESULT_FROM_WIN32(ERROR_BADDB);
  };
  while (std::getline(in, line)) {
    ++lineNo;
    if (lineNo == 1) {
      if (line != kMagic) return fail("not a registry file (bad first line)");
      continue;
    }
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.size() < 2 || line.back() != ']') return fail("unterminated key line");
      std::string name;
      if (!Unescape(line.substr(1, line.size() - 2), &name)) return fail("bad escape in key");
      name = NormaliseKey(name);
      if (name.empty()) return fail("empty key name");
      // A key listed twice is one entry: its values are merged and the later spelling of the name
      // wins. The pointer kept in current stays valid because map nodes do not move on insertion.
      CKey &k = keys[Fold(name)];
      k.m_strName = name;
      current = &k;
      continue;
    }
    if (line.size() < 3 || line[1] != ' ') return fail("unrecognised line");
    if (!current) return fail("value before any key");
    // Escape turns '=' inside names into %3D, so the first raw one is the separator. In "S =text"
    // it sits at index 2, which leaves an empty name: the key's default value.
    size_t eq = line.find('=', 2);
    if (eq == std::string::npos) return fail("value line without '='");
    std::string name, text = line.substr(eq + 1);
    if (!Unescape(line.substr(2, eq - 2), &name)) return fail("bad escape in value name");
    REGVALUE v;
    switch (line[0]) {
      case 'S':
        v.dwType = REG_SZ;
        if (!Unescape(text, &v.strValue)) return fail("bad escape in string value");
        break;
      case 'D': {
        std::vector<BYTE> b;
        if (text.size() != 8 || !ParseHexBytes(text, &b)) return fail("bad DWORD value");
        v.dwType = REG_DWORD;
        // The digits are read most significant byte first: 0000abcd gives the bytes 00 00 ab cd
        // and so 0xabcd, 43981.
        v.dwValue = (DWORD(b[0]) << 24) | (DWORD(b[1]) << 16) | (DWORD(b[2]) << 8) | b[3];
        break;
      }
      case 'B':
        v.dwType = REG_BINARY;
        if (!ParseHexBytes(text, &v.abData)) return fail("bad binary value");
        break;
      default:
        return fail("unknown value type");
    }
    current->m_Values[Fold(name)] = {name, std::move(v)};
  }
  if (lineNo == 0) return fail("empty file (no header line)");
  if (in.bad()) return fail("read error");
  m_Keys = std::move(keys);
  return S_OK;
}

// Stops a change before it touches the map. Saving after a failed load would replace the
// unreadable file with the nearly empty map.
HRESULT CRegistry::CheckWritableLocked() {
  if (m_bCorrupt) return HRESULT_FROM_WIN32(ERROR_BADDB);
  return S_OK;
}

void CRegistry::BeginBatch() {
  EnsureOpen();
  std::unique_lock lock(m_lock);
  ++m_nBatch;
}

// Only the end of the outermost batch writes, and only if something changed; inner ends return
// S_OK without knowing whether the later write succeeds.
HRESULT CRegistry::EndBatch() {
  std::unique_lock lock(m_lock);
  if (m_nBatch == 0) return E_UNEXPECTED;
  if (--m_nBatch > 0 || !m_bDirty) return S_OK;
  return SaveLocked();
}

HRESULT CRegistry::SaveLocked() {
  // The count belongs to the store, not to a thread, so a change from another thread during an
  // open batch is also held back until it ends.
  if (m_nBatch > 0) {
    m_bDirty = true;
    return S_OK;
  }
  m_bDirty = false;
  std::ostringstream out;
  out << kMagic << '\n';
  // The map is sorted by folded path, so a parent is written before its children and the same
  // contents give the same file.
  for (const auto &[folded, key] : m_Keys) {
    out << '[' << Escape(key.m_strName) << "]\n";
    for (const auto &[fn, entry] : key.m_Values) {
      const REGVALUE &v = entry.second;
      switch (v.dwType) {
        case REG_SZ:
          out << "S " << Escape(entry.first) << '=' << Escape(v.strValue) << '\n';
          break;
        case REG_DWORD: {
          char buf[12];
          std::snprintf(buf, sizeof buf, "%08x", v.dwValue);
          out << "D " << Escape(entry.first) << '=' << buf << '\n';
          break;
        }
        case REG_BINARY: {
          out << "B " << Escape(entry.first) << '=';
          for (BYTE b : v.abData) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02x", b);
            out << buf;
          }
          out << '\n';
          break;
        }
      }
    }
  }
  const std::string text = out.str();

  // Create the folder chain (the default location may not exist yet).
  const size_t slash = m_strPath.rfind('/');
  // No folder is made for a bare file name or for a file directly under the root.
  if (slash != std::string::npos && slash > 0) {
    std::string dir = m_strPath.substr(0, slash);
    // Makes each level in turn: for "/a/b" first "/a", then "/a/b". Results are ignored, since
    // existing folders fail harmlessly and a folder that is really missing makes mkostemp fail
    // below.
    for (size_t i = 1; i <= dir.size(); ++i)
      if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
  // A fresh name that nobody can have planted (mkostemp creates it with
  // O_EXCL, so a symlink or file already there is never followed).
  std::string tmp = m_strPath + ".tmp.XXXXXX";
  // Replaces the X's in tmp in place, so tmp then holds the real name that rename and unlink need.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  // mkostemp creates the file readable by its owner alone; this gives it ordinary file permissions
  // before it takes the final name.
  if (fd >= 0) ::fchmod(fd, 0644);
  if (fd < 0) {
    m_strError = "registry " + m_strPath + ": cannot write (" + std::strerror(errno) + ")";
    return HRESULT_FROM_WIN32(ERROR_CANTWRITE);
  }
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from where it stopped. An
  // interrupted call is retried; any other failure leaves done short and is caught below.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), m_strPath.c_str()) != 0) {
    m_strError = "registry " + m_strPath + ": cannot write (" + std::strerror(errno) + ")";
    ::unlink(tmp.c_str());
    return HRESULT_FROM_WIN32(ERROR_CANTWRITE);
  }
  return S_OK;
}

CRegistry::CKey &CRegistry::MakeKeyLocked(const std::string &key) {
  // Parents exist as keys of their own, so they enumerate and survive
  // the removal of their last child, as the platform's do.
  CKey *k = nullptr;
  // Each separator and the end of the path close one prefix: "CLSID\X\Y" makes "CLSID", "CLSID\X"
  // and "CLSID\X\Y". The path must be normalised and not empty.
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '\\') {
      std::string part = key.substr(0, i);
      CKey &e = m_Keys[Fold(part)];
      // An existing key keeps its first spelling, whatever case a later caller uses.
      if (e.m_strName.empty()) e.m_strName = part;
      k = &e;
    }
  }
  return *k;
}

HRESULT CRegistry::CreateKey(const std::string &rawKey) {
  EnsureOpen();
  const std::string key = NormaliseKey(rawKey);
  if (key.empty()) return E_INVALIDARG;
  std::unique_lock lock(m_lock);
  if (HRESULT hr = CheckWritableLocked(); FAILED(hr)) return hr;
  if (m_Keys.count(Fold(key))) return S_OK;
  MakeKeyLocked(key);
  return SaveLocked();
}

HRESULT CRegistry::DeleteKey(const std::string &rawKey) {
  EnsureOpen();
  const std::string key = Fold(NormaliseKey(rawKey));
  if (key.empty()) return E_INVALIDARG;
  std::unique_lock lock(m_lock);
  if (HRESULT hr = CheckWritableLocked(); FAILED(hr)) return hr;
  // The trailing separator keeps siblings apart: deleting "a\b" must not remove "a\bc".
  const std::string prefix = key + "\\";
  bool found = false;
  // Walks the whole map because a key and its children need not be adjacent: "a\b-c" sorts between
  // "a\b" and "a\b\d".
  for (auto it = m_Keys.begin(); it != m_Keys.end();) {
    if (it->first == key || it->first.compare(0, prefix.size(), prefix) == 0) {
      it = m_Keys.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  if (!found) return S_FALSE;
  return SaveLocked();
}

bool CRegistry::KeyExists(const std::string &key) const {
  EnsureOpen();
  std::shared_lock lock(m_lock);
  return m_Keys.count(Fold(NormaliseKey(key))) != 0;
}

HRESULT CRegistry::EnumKeys(const std::string &rawKey, std::vector<std::string> *pNames) const {
  if (!pNames) return E_POINTER;
  EnsureOpen();
  pNames->clear();
  const std::string key = Fold(NormaliseKey(rawKey));
  std::shared_lock lock(m_lock);
  // The empty path is never stored, so the top-level keys cannot be listed this way.
  if (!m_Keys.count(key)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const std::string prefix = key + "\\";
  // Everything below the key shares the prefix and is contiguous in the sorted map, so the walk
  // can start at the prefix and stop at the first mismatch.
  for (auto it = m_Keys.lower_bound(prefix); it != m_Keys.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    // A further separator means a deeper descendant, which is skipped.
    if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
    pNames->push_back(it->second.m_strName.substr(prefix.size()));
  }
  return S_OK;
}

HRESULT CRegistry::SetValueLocked(const std::string &rawKey, const std::string &name, REGVALUE value) {
  const std::string key = NormaliseKey(rawKey);
  if (key.empty()) return E_INVALIDARG;
  if (HRESULT hr = CheckWritableLocked(); FAILED(hr)) return hr;
  CKey &k = MakeKeyLocked(key);
  // Replaces the value whatever its old type, and takes over the new spelling of its name.
  k.m_Values[Fold(name)] = {name, std::move(value)};
  return SaveLocked();
}

HRESULT CRegistry::SetString(const std::string &key, const std::string &name, const std::string &value) {
  EnsureOpen();
  REGVALUE v;
  v.dwType = REG_SZ;
  v.strValue = value;
  std::unique_lock lock(m_lock);
  return SetValueLocked(key, name, std::move(v));
}

HRESULT CRegistry::SetDword(const std::string &key, const std::string &name, DWORD value) {
  EnsureOpen();
  REGVALUE v;
  v.dwType = REG_DWORD;
  v.dwValue = value;
  std::unique_lock lock(m_lock);
  return SetValueLocked(key, name, std::move(v));
}

HRESULT CRegistry::SetBinary(const std::string &key, const std::string &name, const BYTE *pData, size_t cb) {
  // A null pointer is accepted with a size of zero and stores an empty value.
  if (!pData && cb) return E_POINTER;
  EnsureOpen();
  REGVALUE v;
  v.dwType = REG_BINARY;
  if (cb) v.abData.assign(pData, pData + cb);
  std::unique_lock lock(m_lock);
  return SetValueLocked(key, name, std::move(v));
}

HRESULT CRegistry::DeleteValue(const std::string &key, const std::string &name) {
  EnsureOpen();
  std::unique_lock lock(m_lock);
  if (HRESULT hr = CheckWritableLocked(); FAILED(hr)) return hr;
  auto it = m_Keys.find(Fold(NormaliseKey(key)));
  // Nothing changed, so the file is not rewritten. A key that loses its last value stays.
  if (it == m_Keys.end() || it->second.m_Values.erase(Fold(name)) == 0) return S_FALSE;
  return SaveLocked();
}

HRESULT CRegistry::GetValue(const std::string &key, const std::string &name, REGVALUE *pValue) const {
  if (!pValue) return E_POINTER;
  EnsureOpen();
  // The value is copied out under the lock, so the caller's copy is unaffected by later changes.
  std::shared_lock lock(m_lock);
  auto it = m_Keys.find(Fold(NormaliseKey(key)));
  if (it == m_Keys.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto v = it->second.m_Values.find(Fold(name));
  if (v == it->second.m_Values.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *pValue = v->second.second;
  return S_OK;
}

HRESULT CRegistry::GetString(const std::string &key, const std::string &name, std::string *pValue) const {
  if (!pValue) return E_POINTER;
  REGVALUE v;
  HRESULT hr = GetValue(key, name, &v);
  if (FAILED(hr)) return hr;
  // On a type mismatch the caller's output is left untouched; the other typed getters do the same.
  if (v.dwType != REG_SZ) return E_INVALIDARG;
  *pValue = std::move(v.strValue);
  return S_OK;
}

HRESULT CRegistry::GetDword(const std::string &key, const std::string &name, DWORD *pValue) const {
  if (!pValue) return E_POINTER;
  REGVALUE v;
  HRESULT hr = GetValue(key, name, &v);
  if (FAILED(hr)) return hr;
  if (v.dwType != REG_DWORD) return E_INVALIDARG;
  *pValue = v.dwValue;
  return S_OK;
}

HRESULT CRegistry::GetBinary(const std::string &key, const std::string &name, std::vector<BYTE> *pValue) const {
  if (!pValue) return E_POINTER;
  REGVALUE v;
  HRESULT hr = GetValue(key, name, &v);
  if (FAILED(hr)) return hr;
  if (v.dwType != REG_BINARY) return E_INVALIDARG;
  *pValue = std::move(v.abData);
  return S_OK;
}
