// The page was asked for without its token, as a reload does once the page has dropped the
// token from its address. The tab keeps the token in its session storage; it is taken out
// before it is used, so that a token the program no longer knows leads back here only once.
(function reenter() {
  let token = null;
  try {
    token = sessionStorage.getItem('kb-token');
    sessionStorage.removeItem('kb-token');
  } catch {
    // no session storage: stay on this page
  }
  if (token) location.replace('/?t=' + encodeURIComponent(token) + location.hash);
})();
