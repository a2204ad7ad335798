// Build-time generator of the shader module: turns each compiled stage (the Vulkan SPIR-V, the
// GLSL ES 1.00 text spirv-cross made of the GL build, and spirv-cross's reflection of it) into a
// driver::ShaderSources record in one C++ file.
//
//   teglo_gpu_shadergen <out.cpp> { <name> <symbol> <index> <vulkan.spv> <es.glsl> <reflect.json> }...
//
// A stage with index -1 becomes `const driver::ShaderSources <symbol>`; stages with indices
// 0..n-1 of one symbol become the array `const driver::ShaderSources <symbol>[n]`. Uniform names
// are those of the GLSL ES text: "<block instance>.<member>".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct Stage {
  std::string name, symbol;
  int index = -1;
  std::vector<uint32_t> spirv;
  std::string glsl;
  json reflect;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Components of a float type, or an error for any other type: the programs use floats only.
int Components(const std::string& type, const std::string& what) {
  if (type == "float") return 1;
  if (type == "vec2") return 2;
  if (type == "vec3") return 3;
  if (type == "vec4") return 4;
  throw std::runtime_error(what + ": unsupported type " + type);
}

std::string Quote(const std::string& s) { return json(s).dump(); }

void WriteStage(std::ostream& out, const Stage& st, int n) {
  const json& r = st.reflect;
  std::string id = std::to_string(n);
  out << "constexpr uint32_t kSpirv" << id << "[] = {";
  for (size_t i = 0; i < st.spirv.size(); ++i) {
    if (i % 8 == 0) out << "\n    ";
    char word[16];
    std::snprintf(word, sizeof word, "0x%08x,", st.spirv[i]);
    out << word;
  }
  out << "\n};\n";
  if (st.glsl.find(")glsl\"") != std::string::npos)
    throw std::runtime_error(st.name + ": text ends the literal");
  out << "constexpr char kGlsl" << id << "[] = R\"glsl(" << st.glsl << ")glsl\";\n";

  // Uniforms: the push-constant block's members, named as the GL text names them.
  int lowest = -1, end = 0, count = 0;
  out << "constexpr driver::UniformLocation kUniforms" << id << "[] = {\n";
  if (r.contains("push_constants")) {
    for (const auto& pc : r["push_constants"]) {
      std::string instance = pc["name"];
      const json& type = r["types"][pc["type"].get<std::string>()];
      for (const auto& m : type["members"]) {
        std::string name = instance + "." + m["name"].get<std::string>();
        int size = Components(m["type"], st.name + " " + name);
        int offset = m["offset"];
        out << "    {" << Quote(name) << ", driver::DataType::kFloat, " << size << ", " << offset << "},\n";
        if (lowest < 0 || offset < lowest) lowest = offset;
        end = std::max(end, offset + 4 * size);
        ++count;
      }
    }
  }
  if (count == 0) out << "    {},\n";
  out << "};\n";
  int block = count == 0 ? 0 : end - lowest;

  std::vector<std::pair<int, std::string>> inputs;
  out << "constexpr driver::InputLocation kInputs" << id << "[] = {\n";
  if (r.contains("inputs") && r["entryPoints"][0]["mode"] == "vert") {
    for (const auto& in : r["inputs"]) {
      int loc = in["location"];
      std::string name = in["name"];
      std::ostringstream line;
      line << "    {" << Quote(name) << ", " << loc << ", \"TEXCOORD\", " << loc
           << ", driver::DataType::kFloat, " << Components(in["type"], st.name + " " + name) << "},\n";
      inputs.emplace_back(loc, line.str());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& [loc, line] : inputs) out << line;
  if (inputs.empty()) out << "    {},\n";
  out << "};\n";

  std::vector<std::pair<int, std::string>> textures;
  if (r.contains("textures")) {
    for (const auto& t : r["textures"])
      textures.emplace_back(t["binding"].get<int>(), t["name"].get<std::string>());
  }
  std::sort(textures.begin(), textures.end());
  out << "constexpr driver::ResourceBinding kTextures" << id << "[] = {\n";
  for (const auto& [binding, name] : textures) out << "    {" << Quote(name) << ", " << binding << "},\n";
  if (textures.empty()) out << "    {},\n";
  out << "};\n";
  if (r.contains("ssbos") || r.contains("images")) {
    throw std::runtime_error(st.name + ": storage buffers and images are not part of this module");
  }

  out << "constexpr driver::ShaderSources Stage" << id << "() {\n"
      << "  return {.name = " << Quote(st.name) << ",\n"
      << "          .spirv = kSpirv" << id << ",\n"
      << "          .glsl100es = {kGlsl" << id << ", sizeof(kGlsl" << id << ") - 1},\n"
      << "          .uniforms = {std::span(kUniforms" << id << ").first(" << count << "), " << block << "},\n"
      << "          .inputs = std::span(kInputs" << id << ").first(" << inputs.size() << "),\n"
      << "          .textures = std::span(kTextures" << id << ").first(" << textures.size() << ")};\n"
      << "}\n\n";
}

int Run(int argc, char** argv) {
  if (argc < 2 || (argc - 2) % 6 != 0)
    throw std::runtime_error("usage: out.cpp {name symbol index spv glsl json}...");
  std::vector<Stage> stages;
  for (int i = 2; i < argc; i += 6) {
    Stage st;
    st.name = argv[i];
    st.symbol = argv[i + 1];
    st.index = std::stoi(argv[i + 2]);
    std::string spv = ReadFile(argv[i + 3]);
    if (spv.size() % 4 != 0 || spv.empty())
      throw std::runtime_error(std::string(argv[i + 3]) + ": not SPIR-V");
    st.spirv.resize(spv.size() / 4);
    std::memcpy(st.spirv.data(), spv.data(), spv.size());
    st.glsl = ReadFile(argv[i + 4]);
    st.reflect = json::parse(ReadFile(argv[i + 5]));
    stages.push_back(std::move(st));
  }
  std::ostringstream out;
  out << "// Generated by teglo_gpu_shadergen from the shader sources beside it; do not edit.\n"
      << "#include <span>\n\n#include \"teglo/gpu/shaders/shaders.h\"\n\n"
      << "namespace teglo::gpu::shaders {\nnamespace {\n\n";
  for (size_t i = 0; i < stages.size(); ++i) WriteStage(out, stages[i], static_cast<int>(i));
  out << "}  // namespace\n\n";
  // Scalars, then arrays in index order.
  std::map<std::string, std::map<int, int>> arrays;
  for (size_t i = 0; i < stages.size(); ++i) {
    if (stages[i].index < 0) {
      out << "constinit const driver::ShaderSources " << stages[i].symbol << " = Stage" << i << "();\n";
    } else {
      arrays[stages[i].symbol][stages[i].index] = static_cast<int>(i);
    }
  }
  for (const auto& [symbol, members] : arrays) {
    out << "constinit const driver::ShaderSources " << symbol << "[" << members.size() << "] = {";
    int want = 0;
    for (const auto& [index, stage] : members) {
      if (index != want++) throw std::runtime_error(symbol + ": indices must run from 0");
      out << "Stage" << stage << "(), ";
    }
    out << "};\n";
  }
  out << "\n}  // namespace teglo::gpu::shaders\n";
  std::ofstream file(argv[1], std::ios::binary);
  file << out.str();
  if (!file) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teglo_gpu_shadergen: %s\n", e.what());
    return 1;
  }
}
