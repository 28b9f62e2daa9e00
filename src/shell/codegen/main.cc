// zarvo_shell_codegen: writes the shell's compiled-in tables into the build
// tree before the shell library is compiled.
//
//   zarvo_shell_codegen --manifests F --capability F --dist DIR --out DIR
//
// Outputs under DIR: generated_acl.cc (manifests and resolved access),
// generated_assets.cc (every file of the front-end folder, Brotli-compressed,
// sorted by key), generated_icon.cc (the default window icon's pixels) and
// icons/32x32.png. A file is only rewritten when its content changes, so an
// unchanged input does not recompile the library.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "image/png.h"
#include "shell/acl/capability.h"
#include "shell/acl/manifest_file.h"
#include "shell/codegen/emit.h"
#include "shell/codegen/icon.h"

namespace fs = std::filesystem;

namespace zarvo::shell::codegen {
namespace {

struct Options {
  fs::path manifests;
  fs::path capability;
  fs::path dist;
  fs::path out;
};

Result<Options> parse_args(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    fs::path value = argv[i + 1];
    if (flag == "--manifests") options.manifests = value;
    else if (flag == "--capability") options.capability = value;
    else if (flag == "--dist") options.dist = value;
    else if (flag == "--out") options.out = value;
    else return make_errorf(ErrorKind::kInvalidInput, "unknown option {}", flag);
  }
  if (argc % 2 == 0 || options.manifests.empty() || options.capability.empty() ||
      options.dist.empty() || options.out.empty()) {
    return make_error("usage: zarvo_shell_codegen --manifests F --capability F --dist DIR --out DIR",
                      ErrorKind::kInvalidInput);
  }
  return options;
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_errorf(ErrorKind::kIo, "cannot open {}", path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return make_errorf(ErrorKind::kIo, "cannot read {}", path.string());
  return text.str();
}

// Writes through a temporary file and a rename, and leaves an identical file
// untouched.
Status write_if_changed(const fs::path& path, std::string_view content) {
  if (auto existing = read_file(path); existing && *existing == content) return ok();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_errorf(ErrorKind::kIo, "cannot create {}: {}", path.parent_path().string(), ec.message());
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) return make_errorf(ErrorKind::kIo, "cannot write {}", temp.string());
  }
  fs::rename(temp, path, ec);
  if (ec) return make_errorf(ErrorKind::kIo, "cannot rename {}: {}", temp.string(), ec.message());
  return ok();
}

Result<std::vector<uint8_t>> brotli_compress(std::string_view data) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
  std::size_t size = out.size();
  if (out.empty() ||
      !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             out.data())) {
    return make_error("Brotli compression failed", ErrorKind::kInternal);
  }
  out.resize(size);
  return out;
}

Result<std::string> emit_assets_source(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return make_errorf(ErrorKind::kNotFound, "no front-end folder {}", dist.string());
  // Key -> file, in byte order of the keys: the table is searched by halving.
  std::map<std::string, fs::path> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    files.emplace("/" + fs::relative(it->path(), dist).generic_string(), it->path());
  }
  if (ec) return make_errorf(ErrorKind::kIo, "cannot list {}: {}", dist.string(), ec.message());

  std::string arrays;
  std::string entries;
  std::size_t index = 0;
  for (const auto& [key, path] : files) {
    ZARVO_ASSIGN_OR_RETURN(std::string content, read_file(path));
    ZARVO_ASSIGN_OR_RETURN(std::vector<uint8_t> compressed, brotli_compress(content));
    arrays += fmt::format("alignas(8) constexpr uint8_t kAsset{}[] = {{\n{}}};\n", index,
                          cpp_byte_list(compressed));
    entries += fmt::format("    AssetEntry{{{}, std::span<const uint8_t>(kAsset{})}},\n",
                           cpp_string_literal(key), index);
    ++index;
  }
  if (files.empty()) return make_error("the front-end folder is empty", ErrorKind::kInvalidInput);
  return fmt::format(
      "// Generated by zarvo_shell_codegen from the front-end folder. Do not edit.\n"
      "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
      "#include \"shell/generated.h\"\n\n"
      "namespace zarvo::shell::generated {{\nnamespace {{\n\n{}\n"
      "constexpr AssetEntry kEntries[] = {{\n{}}};\n\n}}  // namespace\n\n"
      "EmbeddedAssetTableData asset_table_data() {{\n"
      "  // This program configures no content-security policy, so no hashes.\n"
      "  return EmbeddedAssetTableData{{std::span<const AssetEntry>(kEntries), {{}}, {{}}}};\n}}\n\n"
      "}}  // namespace zarvo::shell::generated\n",
      arrays, entries);
}

// Draws the icon, writes it as the bundle's 32 x 32 PNG and embeds the pixels
// decoded back from that file, so the program carries what the file holds.
Result<std::string> emit_icon_source(const fs::path& out_dir) {
  std::vector<uint8_t> drawn = draw_icon_rgba();
  ZARVO_ASSIGN_OR_RETURN(std::vector<uint8_t> png, encode_png_rgba(drawn, kIconSize, kIconSize));
  ZARVO_TRY(write_if_changed(out_dir / "icons" / "32x32.png",
                             std::string_view(reinterpret_cast<const char*>(png.data()), png.size())));
  ZARVO_ASSIGN_OR_RETURN(image::Image decoded, image::decode_png(png));
  decoded = image::to_rgba8(decoded);
  if (decoded.width() != kIconSize || decoded.height() != kIconSize) {
    return make_error("the icon did not decode to 32 x 32", ErrorKind::kInternal);
  }
  return fmt::format(
      "// Generated by zarvo_shell_codegen: the default window icon. Do not edit.\n"
      "#include <cstdint>\n#include <span>\n\n#include \"shell/generated.h\"\n\n"
      "namespace zarvo::shell::generated {{\nnamespace {{\n\n"
      "constexpr uint8_t kIconRgba[] = {{\n{}}};\n\n}}  // namespace\n\n"
      "RgbaIcon default_window_icon() {{\n"
      "  return RgbaIcon{{std::span<const uint8_t>(kIconRgba), {}, {}}};\n}}\n\n"
      "}}  // namespace zarvo::shell::generated\n",
      cpp_byte_list(decoded.data()), decoded.width(), decoded.height());
}

Status run(const Options& options) {
  ZARVO_ASSIGN_OR_RETURN(std::string manifests_text, read_file(options.manifests));
  ZARVO_ASSIGN_OR_RETURN(std::string capability_text, read_file(options.capability));
  ZARVO_ASSIGN_OR_RETURN(acl::ManifestTable manifests,
                         with_context(acl::parse_manifest_file(manifests_text), options.manifests.string()));
  ZARVO_TRY(with_context(acl::validate_manifests(manifests), options.manifests.string()));
  ZARVO_ASSIGN_OR_RETURN(acl::Capability capability,
                         with_context(acl::parse_capability(capability_text), options.capability.string()));
  ZARVO_ASSIGN_OR_RETURN(acl::ResolvedAccess access,
                         with_context(acl::resolve_capability(capability, manifests), options.capability.string()));
  ZARVO_TRY(write_if_changed(options.out / "generated_acl.cc", emit_acl_source(manifests, access)));
  ZARVO_ASSIGN_OR_RETURN(std::string assets, emit_assets_source(options.dist));
  ZARVO_TRY(write_if_changed(options.out / "generated_assets.cc", assets));
  ZARVO_ASSIGN_OR_RETURN(std::string icon, emit_icon_source(options.out));
  ZARVO_TRY(write_if_changed(options.out / "generated_icon.cc", icon));
  return ok();
}

}  // namespace
}  // namespace zarvo::shell::codegen

int main(int argc, char** argv) {
  auto options = zarvo::shell::codegen::parse_args(argc, argv);
  if (!options) {
    fmt::print(stderr, "zarvo_shell_codegen: {}\n", options.error().message());
    return 2;
  }
  if (auto status = zarvo::shell::codegen::run(*options); !status) {
    fmt::print(stderr, "zarvo_shell_codegen: {}\n", status.error().message());
    return 1;
  }
  return 0;
}
