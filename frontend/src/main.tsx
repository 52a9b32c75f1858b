import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { MainScreen } from "./components/MainScreen";
import "./styles/reset.css";
import "./styles/page.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <div>
      <MainScreen />
    </div>
  </StrictMode>,
);
