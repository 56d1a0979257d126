// Placeholder until the browser application is built into the program.
document.getElementById("app").textContent = "Tovrani";
