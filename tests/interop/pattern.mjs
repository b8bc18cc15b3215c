// Pseudo-random bytes from a seed (xorshift32), the same in the peer and the tests, so
// a failing run can be reproduced.
export function pattern (n, seed) {
  const buf = new Uint8Array(n)
  let x = (seed * 2654435761) >>> 0 || 1
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x >>>= 0
    x ^= x >>> 17
    x ^= x << 5; x >>>= 0
    buf[i] = x & 0xff
  }
  return buf
}
