#version 450
// An intersection: the quad fills the viewport; the coordinate picks the matching part of the
// other coverage mask.

layout(push_constant) uniform VertUniforms {
  vec4 uvTransform;     // scale x, scale y, offset x, offset y
  vec4 subUVTransform;  // applied first
} _vert;

layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;

layout(location = 0) out vec2 vUV;

void main() {
  vUV = (uv * _vert.subUVTransform.xy + _vert.subUVTransform.zw) * _vert.uvTransform.xy + _vert.uvTransform.zw;
  gl_Position = vec4(pos, 0.0, 1.0);
}
