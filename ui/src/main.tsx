import { render } from 'preact';
import { App } from './app';
import { start } from './desk';
import { installKeys } from './keys';
import './styles.css';

render(<App />, document.getElementById('app')!);
installKeys();
start();
