// Placeholder for the web user interface, which is built separately.
const root = document.getElementById("root");
if (root) {
  root.textContent = "Zarvo";
}
