#version 450
// A cover: the shared quad placed in clip space, with the material's texture coordinates and the
// coordinates of the coverage mask.

layout(push_constant) uniform VertUniforms {
  vec4 transform;         // scale x, scale y, offset x, offset y of the quad in clip space
  vec4 uvCoverTransform;  // scale x, scale y, offset x, offset y into the mask texture
  vec4 uvTransformR1;     // the material's texture-coordinate transform: sx, hx, ox
  vec4 uvTransformR2;     // hy, sy, oy
  float fbo;  // 1 when drawing into a framebuffer texture, 0 into the frame's output
} _vert;

layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;

layout(location = 0) out vec2 vUV;
layout(location = 1) out vec2 vCoverUV;

void main() {
  vec2 p = pos * _vert.transform.xy + _vert.transform.zw;
#ifdef GL_ORIENTATION
  // As in blit.vert: GL's output is drawn flipped, Vulkan's never.
  if (_vert.fbo == 0.0) {
    p.y = -p.y;
  }
#endif
  vec3 uv1 = vec3(uv, 1.0);
  vUV = vec2(dot(_vert.uvTransformR1.xyz, uv1), dot(_vert.uvTransformR2.xyz, uv1));
  vCoverUV = uv * _vert.uvCoverTransform.xy + _vert.uvCoverTransform.zw;
  gl_Position = vec4(p, 0.0, 1.0);
}
