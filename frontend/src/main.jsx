// The page's entry: mounts the root inside an error boundary.

import { React, ReactDOM } from "./ui/react.js";
import { App } from "./ui/app.jsx";

class ErrorBoundary extends React.Component {
  constructor(props) {
    super(props);
    this.state = { error: null };
  }

  static getDerivedStateFromError(error) {
    return { error };
  }

  render() {
    if (!this.state.error) return this.props.children;
    const error = this.state.error;
    return (
      <div className="fatal">
        <div>Не удалось загрузить интерфейс</div>
        <pre>{String((error && (error.stack || error.message)) || error)}</pre>
      </div>
    );
  }
}

const root = document.getElementById("root");
try {
  ReactDOM.createRoot(root).render(
    <ErrorBoundary>
      <App />
    </ErrorBoundary>,
  );
} catch (error) {
  root.textContent = "";
  const message = document.createElement("pre");
  message.className = "fatal";
  message.textContent = "Ошибка запуска: " + String((error && error.stack) || error);
  root.appendChild(message);
}
